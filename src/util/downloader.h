// Fetching a URL over HTTP(S): the environment's default downloader.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::util {

// A response body: read to the end (Read gives 0), then closed. Closing
// early aborts the transfer; the destructor closes too.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Status Close() = 0;
};

// A function from a context and a URL to the open body and an error.
using URLDownloader = std::function<Result<std::unique_ptr<ReadCloser>>(const Context& ctx, const std::string& url)>;

// An HTTP GET of the URL bound to the context (its end aborts the request,
// also while the body is read), with the usual proxy variables, redirects
// followed and the system's certificate authorities. Only http and https
// URLs are fetched, also across redirects. Status 200 gives the body;
// another status fails with "failed to read %s: %s" (URL, then for example
// "404 Not Found"); a transport failure with "failed to read %s: " and the
// cause; a malformed URL with the URL parser's error.
[[nodiscard]] Result<std::unique_ptr<ReadCloser>> DefaultDownloader(const Context& ctx, const std::string& url);

// Reads a body to its end and closes it.
[[nodiscard]] Result<std::string> ReadAll(ReadCloser& body);

}  // namespace rigkit::util
