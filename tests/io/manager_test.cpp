#include "io/manager.h"

#include <gtest/gtest.h>

#include <memory>

namespace rigkit::io {
namespace {

// A manager over scripted input, capturing standard output and error.
struct Harness {
  explicit Harness(std::string input = "")
      : out(std::make_shared<BufferWriter>()),
        log(std::make_shared<BufferWriter>()),
        io(std::make_shared<StringReader>(std::move(input)), out, log) {}
  std::shared_ptr<BufferWriter> out;
  std::shared_ptr<BufferWriter> log;
  Manager io;
};

TEST(ManagerSmoke, ConfirmYesMode) {
  Harness h;
  h.io.SetInteractive(false);
  EXPECT_TRUE(h.io.Confirm("Would you like to continue?", true).value());
  EXPECT_EQ(h.out->Contents(),
            "Would you like to continue? [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n");
}

}  // namespace
}  // namespace rigkit::io
