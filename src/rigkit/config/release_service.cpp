/*
 * Reads the environment on each call, so a later change to the variable takes effect.
 */
#include "rigkit/config/release_service.h"

#include <cstdlib>

namespace rigkit::config {

std::string ReleaseServiceURL() {
  if (const char* url = std::getenv("DRAVIN_RELEASE_URL"); url != nullptr && *url != '\0') return url;
  return std::string(kDefaultReleaseServiceURL);
}

}  // namespace rigkit::config
