// libcurl, opened on first use: most commands never reach the network, and
// the library brings some thirty others with it.
#pragma once

#include <curl/curl.h>

#include "util/error.h"

namespace rigkit::util {

#define RIGKIT_CURL_FUNCTIONS(X)                                                                            \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror) X(multi_init) \
  X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll)                \
  X(multi_info_read) X(multi_strerror) X(multi_wakeup) X(url) X(url_cleanup) X(url_set) X(url_strerror)    \
  X(slist_append) X(slist_free_all) X(share_init) X(share_setopt)

// The library's functions without their "curl_" prefix: api->easy_init().
struct CurlApi {
#define RIGKIT_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  RIGKIT_CURL_FUNCTIONS(RIGKIT_CURL_MEMBER)
#undef RIGKIT_CURL_MEMBER
};

// The library, opened and initialised once per process; later calls return
// the same table or the same failure.
[[nodiscard]] Result<const CurlApi*> Curl();

// Connections, name look-ups and TLS sessions kept across transfers of the
// process, so a run of requests to one store does not pay a connection
// and a TLS handshake each.
void ApplySharedConnections(const CurlApi& api, CURL* easy);

// Certificate authorities to trust instead of the system's: the file named
// by SSL_CERT_FILE, when set and not empty. Verification itself is never
// turned off.
void ApplyCertificateFile(const CurlApi& api, CURL* easy);

}  // namespace rigkit::util
