/*
 * Checks how a registry of collectors or checkers turns command-line flags into a selection,
 * option values, warnings and help text. The parse helper is the usual path: it builds a fresh
 * catalogue, attaches the flags to a CLI11 app, parses the arguments and then validates them
 * against buffered streams. Validation has to follow parsing, and its status is kept in the result
 * so that a test can expect a failure. Other tests skip the command line and drive the option set,
 * the flag descriptions or the help table directly.
 */
#include "report/schema/registry.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include "io/manager.h"
#include "io/streams.h"

namespace rigkit::report::schema {
namespace {

// Sorting lets a set be compared with a literal list whatever order its elements come in. When
// Elements() has no value the result is an empty list, so such a failure shows up as a mismatch
// against the wanted IDs.
std::vector<std::string> sorted(const util::StringSet& s) {
  auto v = s.Elements().value_or(std::vector<std::string>{});
  std::sort(v.begin(), v.end());
  return v;
}

// Refuses exactly one text, so a case picks the failing path by using "bad" and any other value,
// the default "10" included, passes.
Status validValue(std::string_view v) {
  if (v == "bad") return Fail(Error("value must not be bad"));
  return Ok();
}

// A catalogue of five: "excluded" is excluded by default, "required"
// required, "early" and "required" valid before installation.
std::unique_ptr<Registry> catalogue() {
  // The final true gives the registry its --opt flag; the checker registries below pass false and
  // have none. In the Register calls the three booleans stand for excluded by default, required,
  // and valid before installation, in that order.
  auto r = NewRegistry("collector", "Collect", true);
  r->Register("plain", "A plain collector", false, false, false, {});
  r->Register("early", "Runs before installation", false, false, true, {});
  r->Register("excluded", "Excluded by default", true, false, false, {});
  r->Register("required", "Always in --only", false, true, true, {});
  // The namespace of both options is left empty, yet the tests expect names such as
  // withOpts.limit, with the collector's ID in that place. The limit option has a validator and
  // mode has none, so a refused value can be tried on limit alone.
  r->Register("withOpts", "Has options", false, false, false,
              {{"", "limit", "How many", "10", validValue}, {"", "mode", "Which mode", "fast", nullptr}});
  return r;
}

// What outlives one parse. The app and the manager are local to the helper, while the registry and
// the output buffer stay available for later checks.
struct Parsed {
  std::unique_ptr<Registry> registry;
  std::shared_ptr<io::BufferWriter> out;
  Status validated;
};

Parsed parse(std::vector<std::string> args, io::output::Format format = io::output::Format::Human) {
  Parsed p{catalogue(), std::make_shared<io::BufferWriter>(), Ok()};
  CLI::App app("t");
  p.registry->AddFlags(app);
  // CLI11 takes a vector of arguments last one first, because it pops them off the back:
  // {"--only", "x"} has to be handed over as {"x", "--only"}. Without the reversal the value would
  // be met before its flag.
  std::reverse(args.begin(), args.end());
  app.parse(args);
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), p.out, std::make_shared<io::BufferWriter>());
  // The format must be set before validation, since warnings are written as text for Human and
  // left out for JSON.
  io->SetFormat(format);
  p.validated = p.registry->ValidateFlags(*io);
  return p;
}

// Pins which flag wins. --validate-env beats --all and leaves the two IDs valid before
// installation; --all beats --exclude. --only takes the named IDs plus the required one, so
// "excluded,plain" selects three, and it disregards --exclude. Without these flags the selection
// is the defaults minus --exclude plus --include, which is why an ID given to both stays selected,
// and why "required" can be excluded there but not under --only.
TEST(RegistryTest, Selection) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults leave out the excluded", {}, {"early", "plain", "required", "withOpts"}},
      {"validate-env beats all", {"--validate-env", "--all"}, {"early", "required"}},
      {"all ignores exclude", {"--all", "--exclude", "plain"}, {"early", "excluded", "plain", "required", "withOpts"}},
      {"only adds required and takes excluded", {"--only", "excluded,plain"}, {"excluded", "plain", "required"}},
      {"only ignores include and exclude", {"--only", "plain", "--exclude", "required"}, {"plain", "required"}},
      {"include and exclude of one id selects it", {"--include", "plain", "--exclude", "plain"},
       {"early", "plain", "required", "withOpts"}},
      {"include adds an excluded id", {"--include", "excluded"}, {"early", "excluded", "plain", "required", "withOpts"}},
      {"exclude removes a required id, repeated flags add up", {"--exclude", "required", "--exclude", "early"},
       {"plain", "withOpts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.args);
    ASSERT_TRUE(p.validated) << p.validated.error().What();
    EXPECT_EQ(sorted(p.registry->Selected()), c.want);
  }
}

// An unknown ID is an error for --only but merely a warning for --include and --exclude, where the
// ID is dropped and validation succeeds.
TEST(RegistryTest, ValidationOfUnknownIdentifiers) {
  // An unknown --only fails before any warning is written.
  auto only = parse({"--only", "x", "--include", "nope"});
  ASSERT_FALSE(only.validated);
  EXPECT_EQ(only.validated.error().What(), "collector \"x\" specified with --only flag doesn't exist");
  EXPECT_EQ(only.out->Contents(), "");

  // One list mixes an unknown and a known ID; the warning names just the unknown one. The include
  // warning comes before the exclude warning.
  auto human = parse({"--include", "nope,plain", "--exclude", "gone"});
  ASSERT_TRUE(human.validated);
  EXPECT_EQ(human.out->Contents(),
            "WARNING: \"--include nope\" flag skipped since collector doesn't exist\n"
            "WARNING: \"--exclude gone\" flag skipped since collector doesn't exist\n");
  // The dropped IDs must be gone from the rendered flags as well, or parsing those flags again
  // would repeat the warnings.
  auto flags = human.registry->Flags();
  EXPECT_EQ(std::find(flags.begin(), flags.end(), "nope"), flags.end());
  EXPECT_EQ(std::find(flags.begin(), flags.end(), "gone"), flags.end());

  // JSON output stays empty, yet the unknown ID is still removed: Include ends with size 0, so
  // silence doesn't mean the ID was accepted.
  auto json = parse({"--include", "nope"}, io::output::Format::JSON);
  ASSERT_TRUE(json.validated);
  EXPECT_EQ(json.out->Contents(), "");
  EXPECT_EQ(json.registry->Include.Size(), 0u);
}

// Items of one text are applied from left to right until one fails, and those already stored stay.
// With "withOpts.limit=20," the first item sets 20, then the empty piece behind the comma fails to
// parse, so the case wants both an error and limit=20.
TEST(RegistryTest, OptParsing) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string err;   // of the last text
    std::string want;  // String() afterwards
  } cases[] = {
      {"defaults", {}, "", "withOpts.limit=10,withOpts.mode=fast"},
      {"white space around the parts", {" withOpts . limit = 20 "}, "", "withOpts.limit=20,withOpts.mode=fast"},
      {"later values win", {"withOpts.limit=20", "withOpts.limit=30,withOpts.mode=slow"}, "",
       "withOpts.limit=30,withOpts.mode=slow"},
      {"missing dot", {"limit=20"}, "parse error: must be a string of format namespace.key=value",
       "withOpts.limit=10,withOpts.mode=fast"},
      {"missing equals", {"withOpts.limit"}, "parse error: must be a string of format namespace.key=value",
       "withOpts.limit=10,withOpts.mode=fast"},
      {"trailing comma keeps the stored items", {"withOpts.limit=20,"},
       "parse error: must be a string of format namespace.key=value", "withOpts.limit=20,withOpts.mode=fast"},
      {"unknown option", {"withOpts.depth=2"}, "no option found for `withOpts.depth`",
       "withOpts.limit=10,withOpts.mode=fast"},
      {"failing validator", {"withOpts.limit=bad"}, "value must not be bad", "withOpts.limit=10,withOpts.mode=fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = catalogue();
    Status last = Ok();
    // The status of the last Set alone is compared; an earlier text that failed would be noticed
    // through the final String().
    for (const auto& t : c.texts) last = r->Opts.Set(t);
    EXPECT_EQ(last ? "" : last.error().What(), c.err);
    EXPECT_EQ(r->Opts.String(), c.want);
  }
  auto r = catalogue();
  ASSERT_TRUE(r->Opts.Set("withOpts.mode=slow"));
  // The keys come back without their namespace, and an option nobody set keeps its default: after
  // mode=slow, limit is still 10. An ID without options gives an empty map.
  EXPECT_EQ(r->Opts.GetValues("withOpts"), (OptValues{{"limit", "10"}, {"mode", "slow"}}));
  EXPECT_TRUE(r->Opts.GetValues("plain").empty());
}

// The cases break one rule apiece, so the expected error doesn't depend on the order of the
// checks. They share one set, which already holds ns.dup. Since ns.name is tried several times, a
// failed Add that kept its option could turn a later case into a duplicate.
TEST(RegistryTest, OptionChecksOnAdd) {
  // Just builds an Opt and checks nothing; the fields go in as given, and without a validator
  // argument the option has none.
  auto ok = [](std::string ns, std::string name, std::string help, std::string def, OptValidateFunc v = nullptr) {
    return Opt{std::move(ns), std::move(name), std::move(help), std::move(def), std::move(v)};
  };
  struct Case {
    const char* name;
    Opt opt;
    std::string err;
  } cases[] = {
      {"no namespace", ok("", "n", "h", "d"), "option must have a namespace"},
      {"namespace not camelCase", ok("Ns", "name", "h", "d"), "`Ns` must be camelCase"},
      {"no name", ok("ns", "", "h", "d"), "option must have a name"},
      {"name with a digit", ok("ns", "n1", "h", "d"), "`n1` must be camelCase"},
      {"no help", ok("ns", "name", "", "d"), "Help must be defined for option ns.name"},
      {"no default", ok("ns", "name", "h", ""), "Default must be defined for option ns.name"},
      {"default fails its check", ok("ns", "name", "h", "bad", validValue),
       "The default value of option ns.name doesn't pass its own validation: value must not be bad"},
      {"duplicate", ok("ns", "dup", "h", "d"), "Option ns.dup is not unique"},
  };
  OptSet set;
  ASSERT_TRUE(set.Add(ok("ns", "dup", "h", "d")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = set.Add(c.opt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().What(), c.err);
  }
  // The same name in another namespace is another option.
  EXPECT_TRUE(set.Add(ok("other", "dup", "h", "d")));
}

// A round trip: the flags rendered from a parsed registry are parsed by a new one, which must give
// the same selection, the same option values and again the same flags. A new selection flag that
// Flags() leaves out would break this.
TEST(RegistryTest, FlagsReproduceTheSelection) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--include", "excluded", "--exclude", "plain", "--opt", "withOpts.limit=3"},
           {"--only", "withOpts,excluded"},
           {"--all"},
           {"--validate-env"},
       }) {
    auto first = parse(args);
    ASSERT_TRUE(first.validated);
    auto again = parse(first.registry->Flags());
    ASSERT_TRUE(again.validated);
    EXPECT_EQ(sorted(again.registry->Selected()), sorted(first.registry->Selected()));
    EXPECT_EQ(again.registry->Opts.String(), first.registry->Opts.String());
    EXPECT_EQ(again.registry->Flags(), first.registry->Flags());
  }
  // The list "plain,early" is rendered as one --include per ID, in sorted order, and the options
  // are written out in full even though none was set.
  EXPECT_EQ(parse({"--include", "plain,early"}).registry->Flags(),
            (std::vector<std::string>{"--include", "early", "--include", "plain", "--opt",
                                      "withOpts.limit=10,withOpts.mode=fast"}));

  // A catalogue without options renders no --opt, and nothing at all
  // without selection flags.
  auto checkers = NewRegistry("checker", "Check", false);
  checkers->Register("plain", "A plain checker", false, false, false, {});
  EXPECT_TRUE(checkers->Flags().empty());
  // A null set stands for no IDs and renders nothing.
  EXPECT_TRUE(StringSetToFlags(nullptr, "--only").empty());
}

// The descriptions contain the words given to NewRegistry, "Collect" and "collector". The default
// shown for --opt is the same text as Opts.String() before any change.
TEST(RegistryTest, FlagsOnTheCommand) {
  auto r = catalogue();
  CLI::App app("t");
  r->AddFlags(app);
  EXPECT_EQ(app.get_option("--all")->get_description(), "Collect everything");
  EXPECT_EQ(app.get_option("--validate-env")->get_description(), "Run collectors that do not require Dravin installation");
  EXPECT_EQ(app.get_option("--only")->get_description(), "Only run the specified collectors");
  EXPECT_EQ(app.get_option("--opt")->get_type_name(), "key=value");
  EXPECT_EQ(app.get_option("--opt")->get_default_str(), "withOpts.limit=10,withOpts.mode=fast");

  auto checkers = NewRegistry("checker", "Check", false);
  CLI::App capp("t");
  checkers->AddFlags(capp);
  // get_option would throw for an option that doesn't exist; the no_throw form returns null, which
  // can be compared.
  EXPECT_EQ(capp.get_option_no_throw("--opt"), nullptr);
}

// Rows are ordered by ID, not by registration: zeta is registered first and printed second. The
// description column holds 80 characters and wraps between words; the first line of the long text,
// up to "in the", fills exactly 80, and the continuation row leaves the ID cell blank.
TEST(RegistryTest, HelpTable) {
  const std::string longText =
      "Checks if variable 'columnstore_segment_rows' is same on all dravin nodes in the cluster. This subtle "
      "misconfiguration can cause problems.";
  auto two = NewRegistry("checker", "Check", false);
  two->Register("zeta", longText, false, false, false, {});
  two->Register("alpha", "Short one", false, false, false, {});
  EXPECT_EQ(two->Help(),
            "+-------+----------------------------------------------------------------------------------+\n"
            "|  ID   |                                   DESCRIPTION                                    |\n"
            "+-------+----------------------------------------------------------------------------------+\n"
            "| alpha | Short one                                                                        |\n"
            "| zeta  | Checks if variable 'columnstore_segment_rows' is same on all dravin nodes in the |\n"
            "|       | cluster. This subtle misconfiguration can cause problems.                        |\n"
            "+-------+----------------------------------------------------------------------------------+\n");

  // The EXCLUDED cell stays blank for alpha, which isn't excluded by default. The description
  // column is as wide as above although both texts are short.
  auto three = NewRegistry("collector", "Collect", true);
  three->Register("beta", "Second", true, false, false, {});
  three->Register("alpha", "First", false, false, false, {});
  EXPECT_EQ(three->Help(),
            "+-------+----------+----------------------------------------------------------------------------------+\n"
            "|  ID   | EXCLUDED |                                   DESCRIPTION                                    |\n"
            "+-------+----------+----------------------------------------------------------------------------------+\n"
            "| alpha |          | First                                                                            |\n"
            "| beta  | EXCLUDED | Second                                                                           |\n"
            "+-------+----------+----------------------------------------------------------------------------------+\n");
}

}  // namespace
}  // namespace rigkit::report::schema
