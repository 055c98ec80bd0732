#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/output/format.h"
#include "rigkit/cmd/root.h"
#include "rigkit/config/env.h"

namespace rigkit::cmd {
namespace {

// The entry's last word on a failure is masked like every other line the
// programs write: a secret the command had registered never shows, in
// human or in JSON format, and the text still goes to standard error.
TEST(ExitCodeTest, FinalErrorLineHidesRegisteredSecrets) {
  for (auto format : {io::output::Format::Human, io::output::Format::JSON}) {
    auto out = std::make_shared<io::BufferWriter>();
    auto err = std::make_shared<io::BufferWriter>();
    config::Env env;
    env.Io = io::NewManager(std::make_shared<io::StringReader>(""), out, err);
    env.Io->SetFormat(format);
    env.Io->Hide({"s3cr3t-91c2"});
    Status failed = Fail(Wrap(Error("Access denied for 's3cr3t-91c2'"), "could not connect"));
    EXPECT_EQ(ExitCode(env, failed), 1);
    EXPECT_EQ(out->Contents(), "");
    EXPECT_EQ(err->Contents(), "could not connect: Access denied for '*****'\n");
  }
}

}  // namespace
}  // namespace rigkit::cmd
