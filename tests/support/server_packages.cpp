/*
 * Builds real .deb, .rpm and .tar.gz files out of a ServerPackage description. Each builder checks
 * that its tool is there, wipes its own staging directory under `dir`, writes the package's files
 * into it, runs the tool through RunLocal and returns the path of the result. The builders share
 * no state but `dir`, and the first failing step ends a build with its error. The simulator's file
 * set is made separately and goes in through the `files` field.
 */
#include "support/server_packages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "support/dravinctl_world.h"
#include "support/ssh_hosts.h"

namespace rigkit::testing {

namespace {

namespace fs = std::filesystem;

// A parent directory that could not be made shows up as a failed open, so the one stream check
// after the close covers the directory, the open and the write.
Status writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk is noticed by the check that follows; before the
  // close the text may still be in memory.
  out.close();
  if (!out) return Fail(Errorf("could not write {}", path.string()));
  fs::permissions(path, perms, ec);
  return Ok();
}

std::map<std::string, std::string> filesOf(const ServerPackage& pkg) {
  if (!pkg.files.empty()) return pkg.files;
  return {{"dravinctl", "#!/bin/sh\nexit 0\n"}, {"MARKER", pkg.name + "\n"}};
}

// A key may contain subdirectories, as writeFile makes the parents of each path.
Status writeTree(const fs::path& root, const ServerPackage& pkg) {
  for (const auto& [rel, text] : filesOf(pkg)) {
    if (auto st = writeFile(root / rel, text, fs::perms(0755)); !st) return st;
  }
  return Ok();
}

Status needTool(const char* path, const char* package) {
  if (access(path, X_OK) != 0) return Fail(Errorf("{} not found: install {}", path, package));
  return Ok();
}

}  // namespace

// The wrapper hands its own path on in an environment variable, because exec replaces `$0` with
// the simulator's path. That path stands in single quotes in the script, so it must not contain
// one.
std::map<std::string, std::string> SimDravinctlFiles(const std::string& version, const std::string& worldDir,
                                                     const std::string& host) {
  return {
      {"dravinctl", fmt::format("#!/bin/sh\nDRAVINCTL_SIM_SELF=\"$0\" exec '{}' \"$@\"\n", DravinctlSimPath())},
      {"dravinctl-sim.conf", fmt::format("world={}\nhost={}\nversion={}\n", worldDir, host, version)},
      {"MARKER", version + "\n"},
  };
}

Result<std::string> BuildDeb(const std::string& dir, const ServerPackage& pkg) {
  if (auto st = needTool("/usr/bin/dpkg-deb", "dpkg"); !st) return Fail(st.error());
  // Name and version are both part of the directory, so two versions of one package can be staged
  // in the same `dir`.
  fs::path root = fs::path(dir) / ("deb-" + pkg.name + "-" + pkg.version);
  fs::remove_all(root);
  if (auto st = writeTree(root / "opt" / pkg.name, pkg); !st) return Fail(st.error());
  std::string control = fmt::format(
      "Package: {}\nVersion: {}\nArchitecture: all\nMaintainer: Rigkit Tests <tests@localhost>\n"
      "Description: test server package\n",
      pkg.name, pkg.version);
  if (auto st = writeFile(root / "DEBIAN" / "control", control, fs::perms(0644)); !st) return Fail(st.error());
  if (!pkg.postInstall.empty()) {
    // dpkg-deb refuses a maintainer script that is not executable, hence 0755 here and 0644 for
    // the control file.
    if (auto st = writeFile(root / "DEBIAN" / "postinst", pkg.postInstall, fs::perms(0755)); !st) {
      return Fail(st.error());
    }
  }
  std::string out = (fs::path(dir) / fmt::format("{}_{}.deb", pkg.name, pkg.version)).string();
  // --root-owner-group records root as the owner whoever runs the build. The compression is joined
  // to its flag: "xz" gives "-Zxz".
  auto built = RunLocal("/usr/bin/dpkg-deb", {"--root-owner-group", "-Z" + pkg.compression, "--build", root, out});
  if (!built) return Fail(built.error());
  return out;
}

Result<std::string> BuildRpm(const std::string& dir, const ServerPackage& pkg) {
  if (auto st = needTool("/usr/bin/rpmbuild", "rpm"); !st) return Fail(st.error());
  fs::path top = fs::path(dir) / ("rpm-" + pkg.name + "-" + pkg.version + "-" + pkg.release);
  fs::remove_all(top);
  fs::path src = top / "payload";
  if (auto st = writeTree(src, pkg); !st) return Fail(st.error());
  // No dependencies and no shell scriptlets: the hosts' rpm databases are
  // empty, so a requirement on /bin/sh could never be met.
  std::string spec = fmt::format(
      "Name: {0}\nVersion: {1}\nRelease: {2}\nSummary: test server package\nLicense: none\n"
      "AutoReqProv: no\nBuildArch: noarch\n\n%description\ntest server package\n\n"
      "%install\nmkdir -p %{{buildroot}}/opt/{0}\ncp -a {3}/. %{{buildroot}}/opt/{0}/\n\n"
      "%files\n/opt/{0}\n",
      pkg.name, pkg.version, pkg.release, src.string());
  // Appended after the formatting, so braces in the Lua text reach the spec unchanged.
  if (!pkg.postInstall.empty()) spec += "\n%post -p <lua>\n" + pkg.postInstall + "\n";
  if (auto st = writeFile(top / "pkg.spec", spec, fs::perms(0644)); !st) return Fail(st.error());
  // _topdir moves rpmbuild's whole work tree into the staging directory, away from the user's own.
  auto built = RunLocal("/usr/bin/rpmbuild", {"--quiet", "--define", "_topdir " + top.string(), "-bb",
                                              (top / "pkg.spec").string()});
  if (!built) return Fail(built.error());
  // Name "a", version "7.0.15" and release "1" give RPMS/noarch/a-7.0.15-1.noarch.rpm.
  std::string rpm = (top / "RPMS" / "noarch" / fmt::format("{}-{}-{}.noarch.rpm", pkg.name, pkg.version, pkg.release))
                        .string();
  std::string out = (fs::path(dir) / fs::path(rpm).filename()).string();
  std::error_code ec;
  // The copy also proves that rpmbuild made the file under the expected name; if it did not, the
  // error names that path.
  fs::copy_file(rpm, out, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(Errorf("rpmbuild made no {}: {}", rpm, ec.message()));
  return out;
}

Result<std::string> BuildTarGz(const std::string& dir, const ServerPackage& pkg) {
  if (auto st = needTool("/usr/bin/tar", "tar"); !st) return Fail(st.error());
  fs::path stage = fs::path(dir) / ("tar-" + pkg.name);
  fs::remove_all(stage);
  if (auto st = writeTree(stage / pkg.name, pkg); !st) return Fail(st.error());
  std::string out = (fs::path(dir) / (pkg.name + ".tar.gz")).string();
  // With -C the archive's entries start at `<name>/` and not at the staging path.
  auto built = RunLocal("/usr/bin/tar", {"-C", stage.string(), "-czf", out, pkg.name});
  if (!built) return Fail(built.error());
  return out;
}

}  // namespace rigkit::testing
