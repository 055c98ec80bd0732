/*
 * Turns page fetches into one entry-by-entry listing, and HTTP responses into strings or streamed
 * blobs, for the store clients. The iterator fetches a page when its buffer runs dry, passing on
 * the position the page before gave. OkBody reads a response to its end, while ResponseReader
 * looks at one header and hands the response on with its body unread.
 */
#include "backup/stores/paged.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include <fmt/core.h>

namespace rigkit::backup::stores {
namespace {

using repository::ListEntry;

class PagedIterator final : public repository::ListIterator {
 public:
  PagedIterator(std::string store, PageFetcher fetch) : store_(std::move(store)), fetch_(std::move(fetch)) {}

  Result<std::optional<ListEntry>> Next() override {
    // A loop, since a page may be empty and still have a successor. A failed fetch changes no
    // state, so a further call asks for the same position again.
    while (pos_ == entries_.size()) {
      if (last_) return std::optional<ListEntry>();
      auto page = fetch_(next_);
      if (!page) return Fail(page.error());
      entries_.clear();
      pos_ = 0;
      for (auto& k : page->Keys) entries_.push_back(ListEntry{std::move(k), false});
      for (auto& p : page->Prefixes) entries_.push_back(ListEntry{std::move(p), true});
      // Keys and prefixes arrive as two lists, so they are merged here. The order from one page to
      // the next is the store's own.
      std::sort(entries_.begin(), entries_.end(), [](const ListEntry& a, const ListEntry& b) { return a.Key < b.Key; });
      last_ = !page->Truncated;
      next_ = std::move(page->Next);
      // A store that hands out a position again would have the listing go
      // round for ever.
      if (!last_ && !seen_.insert(next_).second) {
        return Fail(Errorf("the {} sent the listing position {:?} a second time: the listing would never end", store_, next_));
      }
    }
    return std::optional<ListEntry>(std::move(entries_[pos_++]));
  }

 private:
  std::string store_;
  PageFetcher fetch_;
  std::set<std::string> seen_;
  std::vector<ListEntry> entries_;
  std::size_t pos_ = 0;
  std::string next_;
  bool last_ = false;
};

class BodyReader final : public repository::BlobReader {
 public:
  BodyReader(std::unique_ptr<util::HttpResponse> resp, std::int64_t size) : resp_(std::move(resp)), size_(size) {}
  std::int64_t Size() const override { return size_; }
  Result<std::size_t> Read(std::span<char> buf) override { return resp_->Read(buf); }
  Status Close() override { return resp_->Close(); }

 private:
  std::unique_ptr<util::HttpResponse> resp_;
  std::int64_t size_;
};

}  // namespace

std::unique_ptr<repository::ListIterator> PagedList(std::string store, PageFetcher fetch) {
  return std::make_unique<PagedIterator>(std::move(store), std::move(fetch));
}

Result<std::int64_t> ParseContentLength(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("invalid Content-Length {:?} in the reply", std::string(text))); };
  if (text.empty()) return bad();
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad();
    // Checked before multiplying, as signed overflow is undefined. With n at 922337203685477580 a
    // final 7 still fits, while an 8 lowers the bound to 922337203685477579 and fails.
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return bad();
    n = n * 10 + (c - '0');
  }
  return n;
}

Result<std::string> OkBody(Result<std::unique_ptr<util::HttpResponse>> resp, const AnswerFailure& failure) {
  if (!resp) return Fail(resp.error());
  // Read before the status is judged, because `failure` needs the body for its text.
  auto body = (*resp)->ReadRest();
  if (!body) return Fail(body.error());
  if ((*resp)->StatusCode() != 200) return Fail(failure(**resp, *body));
  return body;
}

Result<std::unique_ptr<repository::BlobReader>> ResponseReader(std::unique_ptr<util::HttpResponse> resp) {
  std::int64_t size = -1;
  if (auto len = resp->Header("Content-Length")) {
    auto n = ParseContentLength(*len);
    // The response is owned here, so after a failure the caller has nothing left to close.
    if (!n) {
      (void)resp->Close();
      return Fail(n.error());
    }
    size = *n;
  }
  return std::unique_ptr<repository::BlobReader>(std::make_unique<BodyReader>(std::move(resp), size));
}

}  // namespace rigkit::backup::stores
