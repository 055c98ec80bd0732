/*
 * Checks flag values as CLI11 drives them: AddPflag binds each value to an option, and parsing
 * passes every occurrence's text to its Set. ExpandEmptyAssignments runs first, so that
 * "--password=" arrives as a flag followed by an empty argument.
 */
#include "util/pflag_cli11.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace rigkit::util {
namespace {

TEST(PflagCli11Test, EveryOccurrenceReachesSetInOrder) {
  CLI::App app("t");
  StringSet set;
  PflagStringSet names(set);
  PflagPositiveInt parallelism;
  PflagRequiredString password;
  AddPflag(app, "--name", names, "names");
  AddPflag(app, "--parallelism", parallelism, "parallelism");
  AddPflag(app, "--password", password, "password");
  auto args = ExpandEmptyAssignments({"--password=", "--name", "b,c", "--name=a", "--parallelism", "8"});
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  app.parse(args);
  // "b,c" adds two elements and the later "a" a third, so the second --name adds to the first.
  EXPECT_EQ(set.Size(), 3u);
  EXPECT_EQ(parallelism.Value(), 8);
  EXPECT_TRUE(password.IsSet());
  EXPECT_EQ(password.Value(), "");
}

TEST(PflagCli11Test, ExpandEmptyAssignments) {
  // Only "--a=" is split. "--d==" has the value "=", "-e=" is a short flag, and "--f=" comes after
  // the "--" that ends the flags.
  EXPECT_EQ(ExpandEmptyAssignments({"--a=", "--b=c", "--d==", "-e=", "--", "--f="}),
            (std::vector<std::string>{"--a", "", "--b=c", "--d==", "-e=", "--", "--f="}));
}

TEST(PflagCli11Test, FailedSetEndsParsingNamingFlagAndText) {
  CLI::App app("t");
  PflagPort port;
  AddPflag(app, "--port", port);
  try {
    app.parse("--port 70000", false);
    FAIL() << "expected a parse error";
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("--port"), std::string::npos) << what;
    EXPECT_NE(what.find("\"70000\""), std::string::npos) << what;
    EXPECT_NE(what.find("invalid port: 70000"), std::string::npos) << what;
  }
  EXPECT_EQ(port.Int(), 0);
  // The search is case-sensitive, so it finds the type name and not "--port".
  EXPECT_NE(app.help().find("PORT"), std::string::npos);
}

}  // namespace
}  // namespace rigkit::util
