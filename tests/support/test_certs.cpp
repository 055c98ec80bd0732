/*
 * Makes the test certificates by running openssl and hands out their paths. Within a process the
 * work happens once and its outcome is kept; between processes a file lock lets one make the files
 * while the others wait and then find them ready.
 */
#include "support/test_certs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/ssh_hosts.h"

namespace rigkit::testing {

namespace {

namespace fs = std::filesystem;

Status make(const std::string& dir, const TestCerts& c) {
  // Starts from an empty directory, so leftovers of an interrupted run, which has no ready marker,
  // are not mixed in.
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("cannot make {}: {}", dir, ec.message()));
  const std::string ext = dir + "/ext.cnf";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::string openssl = "/usr/bin/openssl";
  // The order matters: the last step signs the request from the third with the authority made in
  // the first.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out", c.ca, "-days", "30",
       "-subj", "/CN=rigkit test authority"},
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/other-ca.key", "-out", c.other_ca,
       "-days", "30", "-subj", "/CN=rigkit other authority"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key, "-out", dir + "/server.csr", "-subj",
       "/CN=127.0.0.1"},
      {"x509", "-req", "-in", dir + "/server.csr", "-CA", c.ca, "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out",
       c.cert, "-days", "30", "-extfile", ext},
  };
  for (const auto& s : steps) {
    if (auto r = RunLocal(openssl, s); !r) return Fail(r.error());
  }
  // Written last, so the marker exists only after every openssl step succeeded.
  std::ofstream(dir + "/ready") << "ok\n";
  return Ok();
}

}  // namespace

Result<TestCerts> EnsureTestCerts() {
  // A failure is kept as well: later calls in this process return it without trying again.
  static Result<TestCerts> result = Fail(Error("not made"));
  static std::once_flag once;
  std::call_once(once, [] {
    if (access("/usr/bin/openssl", X_OK) != 0) {
      result = Fail(Error("openssl is not installed (needed for the test servers' certificates)"));
      return;
    }
    const std::string dir = std::string(RIGKIT_BINARY_DIR) + "/test-certs";
    TestCerts c{dir + "/ca.pem", dir + "/other-ca.pem", dir + "/server.pem", dir + "/server.key"};
    // The lock file lies beside the directory, since make deletes everything inside it.
    const std::string lock_path = dir + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      result = Fail(Errorf("cannot lock {}", lock_path));
      if (lock >= 0) ::close(lock);
      return;
    }
    Status st = Ok();
    // Checked while holding the lock, so a process that waited sees the marker of the one before
    // it.
    if (!fs::exists(dir + "/ready")) st = make(dir, c);
    ::close(lock);
    if (st) {
      result = c;
    } else {
      result = Fail(st.error());
    }
  });
  return result;
}

}  // namespace rigkit::testing
