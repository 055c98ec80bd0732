#include "support/offline_resolver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace rigkit::testing {

namespace {

Status writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  if (!f) return Fail(Errorf("offline resolver: cannot write {}", path));
  // Read by whatever user the wrapped program becomes (sudo, ssh).
  if (::chmod(path.c_str(), 0644) != 0) return Fail(Errorf("offline resolver: chmod {}: {}", path, std::strerror(errno)));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<OfflineResolver>> OfflineResolver::Create(
    const std::vector<std::pair<std::string, std::string>>& hosts) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rigkit-offline-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("offline resolver: mkdtemp: {}", std::strerror(errno)));
  std::unique_ptr<OfflineResolver> r(new OfflineResolver());
  r->dir_ = tmpl;
  r->resolvConf_ = r->dir_ + "/resolv.conf";
  r->hostsFile_ = r->dir_ + "/hosts";
  if (::chmod(r->dir_.c_str(), 0755) != 0) return Fail(Errorf("offline resolver: chmod: {}", std::strerror(errno)));
  // One try with the shortest wait: the refused port answers at once, and
  // there is no other server to fall back to.
  auto st = writeFile(r->resolvConf_, std::string("nameserver ") + kSilentResolver + "\noptions timeout:1 attempts:1\n");
  if (!st) return Fail(st.error());
  std::string lines = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& [address, names] : hosts) lines += address + " " + names + "\n";
  if (st = writeFile(r->hostsFile_, lines); !st) return Fail(st.error());
  return r;
}

OfflineResolver::~OfflineResolver() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> OfflineResolver::Wrap(const std::string& path, const std::vector<std::string>& args) const {
  // The mounts are private to the new namespace, so the machine's own files
  // stay as they are; `exec` keeps the program's pid, exit code and signals.
  std::vector<std::string> argv{"/usr/bin/unshare",
                                "--mount",
                                "--propagation",
                                "private",
                                "--",
                                "/bin/sh",
                                "-c",
                                "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && "
                                "shift 2 && exec \"$@\"",
                                "offline-resolver",
                                resolvConf_,
                                hostsFile_,
                                path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessResult OfflineResolver::Run(const std::string& path, const std::vector<std::string>& args,
                                   const ProcessOptions& options) const {
  auto argv = Wrap(path, args);
  return RunProcess(argv[0], {argv.begin() + 1, argv.end()}, options);
}

}  // namespace rigkit::testing
