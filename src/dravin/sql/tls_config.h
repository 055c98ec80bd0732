// TLS client configurations for direct SQL connections, registered by name.
#pragma once

#include <optional>
#include <string>

namespace rigkit::dravin::sql {

struct TLSConfig {
  // PEM file of the certificate authorities to trust; empty means the
  // system's trust store.
  std::string CAFile;
  // Check the server's certificate and that it names the host dialled.
  bool VerifyServerCert = true;
};

// Registers (or replaces) the configuration under `name`.
void RegisterTLSConfig(const std::string& name, TLSConfig config);

// The configuration registered under `name`. Without one, connections
// verify the server against the system's trust store.
TLSConfig LookupTLSConfig(const std::string& name);

}  // namespace rigkit::dravin::sql
