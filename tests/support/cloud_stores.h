// The object-store emulators the backup tests run for real, from the npm
// registry (scripts/install-deps.sh installs them), each on a free loopback
// port with a data directory of its own, stopped when dropped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/loopback_port.h"
#include "util/error.h"

namespace rigkit::testing {

// Where scripts/install-deps.sh puts the emulators, from the HOME and
// XDG_CACHE_HOME the test process started with.
std::string EmulatorDir();

// A process of the test: stopped (SIGTERM, then SIGKILL) and reaped when
// dropped.
class ChildProcess {
 public:
  // Starts argv with its output appended to `log`; fails naming argv[0].
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv, const std::string& log);
  ~ChildProcess();
  pid_t Pid() const { return pid_; }
  // Waits for the end of the process; its wait status.
  int Wait();
  // Waits until something accepts connections on the port, or fails with
  // the log's contents after `seconds`.
  Status WaitForPort(int port, int seconds) const;

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::string log_;
};

// s3rver, with the buckets made at its start. It knows one key pair only,
// kAccessKey/kSecretKey. Its listing with a delimiter does not descend more
// than one level below the prefix: a directory whose objects all lie two
// or more levels down (such as "<name>/<db>.backup/...") is not reported
// as a common prefix unless an object lies directly in it.
class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static Result<std::unique_ptr<S3rver>> Start(const std::vector<std::string>& buckets);
  ~S3rver();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Endpoint() const;

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string dir_;
  int port_ = 0;
};

// A test certificate authority and a certificate for 127.0.0.1 signed by it.
struct TestCertificates {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
};
// Made once per process with the openssl program.
Result<TestCertificates> LoopbackCertificates();

// azurite's blob service over HTTPS with a certificate of the test
// authority, telemetry off.
class Azurite {
 public:
  static constexpr const char* kAccount = "devstoreaccount1";
  static constexpr const char* kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  static Result<std::unique_ptr<Azurite>> Start();
  ~Azurite();
  int Port() const { return port_; }
  // "https://127.0.0.1:<port>/devstoreaccount1"
  std::string Endpoint() const;
  const std::string& CAFile() const { return ca_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string dir_;
  std::string ca_;
  int port_ = 0;
};

}  // namespace rigkit::testing
