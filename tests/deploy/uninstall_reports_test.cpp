// The progress lines and the outcome of uninstall's parallel removals.
#include <gtest/gtest.h>

#include "deploy/cmd/packages.h"
#include "io/manager.h"
#include "io/streams.h"

namespace rigkit::deploy::cmd {
namespace {

// out must stay declared before io: members are initialized in the order of their declaration, and
// the manager is built from out. Keeping out here lets a test read back what was printed.
struct Printer {
  std::shared_ptr<io::BufferWriter> out = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io = io::NewManager(std::make_shared<io::StringReader>(""), out,
                                                   std::make_shared<io::BufferWriter>());
  config::Env env;
  Printer() { env.Io = io; }
};

// Two hosts: h1's removal succeeds, h2's fails; a context
// cancelled beforehand lets no unit start.
Status runTwo(Printer& p, bool cancelled, const std::string& version) {
  util::Channel<uninstallReport> reports;
  std::vector<util::ParallelWorkUnit> units;
  for (const char* h : {"h1", "h2"}) {
    units.push_back([reports, h](const Context&) {
      reports.Send({std::string(h) == "h2" ? std::optional<Error>(Error("rm failed")) : std::nullopt, h});
    });
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  if (cancelled) cancel();
  // With one worker h1 is handled before h2, which makes the (1/2) and (2/2) in the expected lines
  // predictable.
  auto done = util::ParallelExecuteWithCancel(ctx, 1, std::move(units));
  // Two reports are expected, but a cancelled run sends none, so the printer also needs done to
  // learn that no more will come.
  return printUninstallReports(p.env, reports, done, 2, version);
}

// No case ends in success: either a removal fails or the run is cut short. The closing line is
// printed all the same and counts only the hosts that succeeded, hence 1 host when h2 fails.
TEST(PrintUninstallReports, EveryHostReportedOrTheRunWasCutShort) {
  struct Case {
    std::string name;
    bool cancelled;
    std::string version;
    std::vector<std::string> lines;
    std::string err;
  } cases[] = {
      {"all reported",
       false,
       "7.0.15",
       {"✓ Uninstalled on host h1 (1/2)\n", "✘ Failed to uninstall on host h2 (2/2)\n",
        "✓ Successfully uninstalled dravin-server 7.0.15 on 1 host\n"},
       "rm failed"},
      {"interrupted before any unit",
       true,
       "7.0.15",
       {"✓ Successfully uninstalled dravin-server 7.0.15 on 0 hosts\n"},
       "aborting (context canceled)"},
      {"all versions, interrupted",
       true,
       "",
       {"✓ Successfully uninstalled all versions of dravin-server on 0 hosts\n"},
       "aborting (context canceled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Printer p;
    auto st = runTwo(p, c.cancelled, c.version);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.err);
    // Each search starts behind the previous match, so the lines must appear in this order, while
    // other output may stand between them.
    size_t at = 0;
    for (const auto& line : c.lines) {
      size_t found = p.out->Contents().find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << p.out->Contents();
      at = found + line.size();
    }
  }
}

}  // namespace
}  // namespace rigkit::deploy::cmd
