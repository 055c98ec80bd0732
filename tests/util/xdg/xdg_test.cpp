/*
 * Checks how Resolver picks base directories from XDG variables, the home it is given or HOME, and
 * which directories it creates. The fixture gives each test a fresh temporary directory and clears
 * four XDG variables, so the expected paths do not depend on the user's environment. Tests that
 * need a variable set it before building the Resolver.
 */
#include "util/xdg/xdg.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace rigkit::util::xdg {
namespace {

namespace fs = std::filesystem;

class XdgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/xdg_testXXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      // Copy the value before unsetenv, which may invalidate the pointer from getenv.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(XdgTest, DefaultsUnderHome) {
  setenv("XDG_CONFIG_HOME", "", 1);  // empty counts as unset
  auto d = Resolver(dir_, "app");
  ASSERT_TRUE(d);
  auto p = d->ResolveConfig("rigkit.hcl");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir_ + "/.config/app/rigkit.hcl");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/.config/app").c_str(), &st), 0);
  // The mask drops the file type bits, leaving only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Resolving creates the app directory but not the file itself.
  EXPECT_FALSE(fs::exists(*p));
  EXPECT_EQ(*d->ResolveData("s.hcl"), dir_ + "/.local/share/app/s.hcl");
  EXPECT_EQ(*d->ResolveCache("c"), dir_ + "/.cache/app/c");
}

TEST_F(XdgTest, VariablesAndHomeFallback) {
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  const char* oldHome = std::getenv("HOME");
  std::string saveHome = oldHome ? oldHome : "";
  setenv("HOME", dir_.c_str(), 1);
  auto d = Resolver("/nonexistent/home", "app");
  // Restored before the assertions, so a failed ASSERT cannot leave HOME changed; ConfigHome below
  // still reports the earlier value.
  setenv("HOME", saveHome.c_str(), 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->ResolveData("rigkit-state.hcl"), dir_ + "/data/app/rigkit-state.hcl");
  EXPECT_EQ(d->ConfigHome(), dir_ + "/.config");
}

TEST_F(XdgTest, RuntimeDir) {
  auto d = Resolver(dir_, "app");
  auto r = d->RuntimeDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot resolve runtime dir: XDG_RUNTIME_DIR not set and no override specified");

  // The parent "missing" does not exist, and creation is expected to fail rather than build both
  // levels.
  d->OverrideRuntimeDir(dir_ + "/missing/run");
  r = d->RuntimeDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to create directory " + dir_ + "/missing/run");

  d->OverrideRuntimeDir(dir_ + "/run");
  r = d->RuntimeDir();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dir_ + "/run");
  EXPECT_TRUE(fs::is_directory(*r));
}

TEST_F(XdgTest, FolderCreationFailure) {
  // A regular file where the home should be: mkdir fails even for root.
  std::FILE* f = std::fopen((dir_ + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  setenv("XDG_CONFIG_HOME", (dir_ + "/file").c_str(), 1);
  auto d = Resolver(dir_, "app");
  auto p = d->ResolveConfig("x.hcl");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "failed to create config directory " + dir_ + "/file/app for file x.hcl");
}

}  // namespace
}  // namespace rigkit::util::xdg
