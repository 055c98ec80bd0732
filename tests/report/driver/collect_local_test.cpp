#include "report/driver/collect_local.h"

#include <gtest/gtest.h>

#include <fstream>

#include "io/manager.h"
#include "report/driver/collector_env.h"
#include "report/schema/registry.h"
#include "report/schema/report_writer.h"
#include "support/descriptor_limit.h"
#include "support/scratch_dir.h"
#include "util/commander/exec_cmd.h"
#include "util/mem_file_system.h"

namespace rigkit::report::driver {
namespace {

// The local loop over one collector that takes its files as the node-file
// collectors do (each through AddFile, the first refusal failing the step),
// with the process out of descriptors for the second file when `starve` is
// set. Returns what the loop printed.
std::string collectTwoFiles(const std::string& first, const std::string& second, bool starve) {
  auto out = std::make_shared<io::BufferWriter>();
  io::Manager io(std::make_shared<io::StringReader>(""), out, std::make_shared<io::BufferWriter>());
  io.SetInteractive(false);
  io.SetTTY(false);
  util::OsFileSystem fs;
  Env env;
  env.Io = &io;
  env.Exec = util::commander::LocalCommander();
  env.Fs = &fs;
  env.Version = "1.4.4";

  collectors::Index index;
  collectors::Register(
      index, collectors::Collector{
                 .ID = "nodeFiles",
                 .Description = "two files",
                 .Collect = [&](const Context&, CollectorEnv& cenv, const schema::OptValues&) -> collectors::Collected {
                   schema::CollectorOutput o;
                   if (Status s = o.AddFile(*cenv.Fs, first, "first"); !s) return {std::nullopt, s.error()};
                   Status s = Ok();
                   auto take = [&] { s = o.AddFile(*cenv.Fs, second, "second"); };
                   if (starve) {
                     if (Status held = testing::WithoutFreeDescriptors(take); !held) return {std::nullopt, held.error()};
                   } else {
                     take();
                   }
                   if (!s) return {std::nullopt, s.error()};
                   return {std::move(o), std::nullopt};
                 },
             });
  schema::Registry registry("collector", "Collect", true);
  registry.Register("nodeFiles", "two files", false, false, false, {});

  util::MemFileSystem store;
  auto file = store.OpenFile("/r.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(file);
  auto writer = schema::ReportWriter::Create(**file, "r", "test", std::chrono::system_clock::now(), "1.4.4");
  EXPECT_TRUE(writer);
  Status s = RunCollectLocal(Context::Background(), env, registry, index, **writer, "h");
  EXPECT_TRUE(s) << s.error().What();
  EXPECT_TRUE((*writer)->Close());
  return out->Contents();
}

TEST(CollectLocalTest, OnlyRunningOutOfDescriptorsFailsAFileCollector) {
  testing::ScratchDir dir;
  std::ofstream(dir.Path("a")) << "a\n";
  std::ofstream(dir.Path("b")) << "b\n";
  struct Case {
    const char* name;
    std::string second;
    bool starve;
    std::string line;
  } cases[] = {
      // First: it also meets every type the starved run will meet.
      {"a missing file is the file's own failure", dir.Path("missing"), false, "✓ Collected nodeFiles\n"},
      {"a file that opens", dir.Path("b"), false, "✓ Collected nodeFiles\n"},
      {"no descriptor left fails the collector", dir.Path("b"), true,
       "✘ Failed to collect nodeFiles: open " + dir.Path("b") + ": Too many open files\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = collectTwoFiles(dir.Path("a"), c.second, c.starve);
    EXPECT_NE(said.find(c.line), std::string::npos) << said;
  }
}

// A progress line that cannot be written (the terminal hung up) fails the
// command with its message; the program does not die on the spot, so its
// environment is still released on the way out.
TEST(CollectLocalTest, AnOutputFailureIsTheCommandsFailure) {
  bool after = false;
  Status s = EndOnOutputError([&] {
    MustOutput(Fail(Error("write /dev/stdout: input/output error")));
    after = true;
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "write /dev/stdout: input/output error");
  EXPECT_FALSE(after);
  EXPECT_TRUE(EndOnOutputError([] { return Ok(); }));
}

}  // namespace
}  // namespace rigkit::report::driver
