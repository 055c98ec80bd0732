// Which ssh the start-up takes from the search path, on real files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rigkit/config/env.h"

namespace rigkit::config {
namespace {

namespace fs = std::filesystem;

TEST(LookPathSSHTest, OnlyARegularExecutableFileAtAnAbsolutePlace) {
  char tmpl[] = "/tmp/rigkit-sshlookup-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string s = tmpl;
  // The mode is set with chmod after writing because the umask would otherwise take bits off it.
  // The parent directories come first, as an ofstream does not create them.
  auto program = [](const std::string& path, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  };
  program(s + "/good/ssh", 0755);
  program(s + "/noexec/ssh", 0644);
  program(s + "/ssh", 0755);  // in the working directory
  program(s + "/rel/ssh", 0755);
  // Given 0755 like a program, so a check of the execute bits alone would take it.
  fs::create_directories(s + "/dir/ssh");
  ::chmod((s + "/dir/ssh").c_str(), 0755);
  fs::create_directories(s + "/linked");
  // The target is relative to the link's own directory. The lookup must return the link's path,
  // not the path it leads to.
  fs::create_symlink("../good/ssh", s + "/linked/ssh");

  const std::string cwd = fs::current_path();
  // From here ".", "rel" and an empty element would each lead to an executable ssh, so taking one
  // fails its case.
  ASSERT_EQ(::chdir(s.c_str()), 0);
  struct Case {
    std::string label, path, want;
  } cases[] = {
      {"a directory named ssh", s + "/dir:" + s + "/good", s + "/good/ssh"},
      {"a file without the execute bit", s + "/noexec:" + s + "/good", s + "/good/ssh"},
      {"an empty element is not the working directory", ":" + s + "/good", s + "/good/ssh"},
      {"only empty elements", "::", ""},
      {"a relative element", "rel:.", ""},
      {"a link to the program", s + "/linked", s + "/linked/ssh"},
      {"an empty search path", "", ""},
      {"none there", s + "/dir:" + s + "/noexec", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookPathSSH(c.path), c.want) << c.label;
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  fs::remove_all(s);
}

}  // namespace
}  // namespace rigkit::config
