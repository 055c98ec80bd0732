/*
 * Checks that SameLocalFile recognises one file behind different paths, using real files and links
 * in a temporary directory.
 */
#include "admin/cmd/put_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace rigkit::admin::cmd {
namespace {

TEST(SameLocalFile, OtherSpellingsOfOneFileAreCaught) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("samefile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  const std::string src = (dir / "src").string();
  std::ofstream(src) << "x";
  // Holds the same byte as src, so a comparison by content would wrongly report a match.
  std::ofstream(dir / "other") << "x";
  std::filesystem::create_symlink(src, dir / "link");
  // A hard link has no target to resolve, so comparing resolved paths would miss it; only the
  // file's identity matches.
  std::filesystem::create_hard_link(src, dir / "hard");

  struct Case {
    std::string target;
    bool same;
  };
  const std::vector<Case> cases{
      {src, true},
      {(dir / "link").string(), true},
      {(dir / "hard").string(), true},
      {(dir / "sub" / ".." / "src").string(), true},
      {(dir / "other").string(), false},
      {(dir / "missing").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameLocalFile(src, c.target), c.same) << c.target;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rigkit::admin::cmd
