// Certificates for the tests' TLS servers: an authority, a second "other"
// authority that signed nothing the servers use, and a server certificate
// for 127.0.0.1 and localhost signed by the first. Made once per build tree
// (under a file lock, so parallel test processes share them).
#pragma once

#include <string>

#include "util/error.h"

namespace rigkit::testing {

struct TestCerts {
  std::string ca;        // the authority that signed the server certificate
  std::string other_ca;  // an authority that signed nothing here
  std::string cert;      // the server certificate
  std::string key;       // its key
};

// Fails naming openssl when it is missing.
[[nodiscard]] Result<TestCerts> EnsureTestCerts();

}  // namespace rigkit::testing
