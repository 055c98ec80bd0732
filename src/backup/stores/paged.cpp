#include "backup/stores/paged.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace rigkit::backup::stores {
namespace {

using repository::ListEntry;

class PagedIterator final : public repository::ListIterator {
 public:
  explicit PagedIterator(PageFetcher fetch) : fetch_(std::move(fetch)) {}

  Result<std::optional<ListEntry>> Next() override {
    while (pos_ == entries_.size()) {
      if (last_) return std::optional<ListEntry>();
      auto page = fetch_(next_);
      if (!page) return Fail(page.error());
      entries_.clear();
      pos_ = 0;
      for (auto& k : page->Keys) entries_.push_back(ListEntry{std::move(k), false});
      for (auto& p : page->Prefixes) entries_.push_back(ListEntry{std::move(p), true});
      std::sort(entries_.begin(), entries_.end(), [](const ListEntry& a, const ListEntry& b) { return a.Key < b.Key; });
      last_ = !page->Truncated;
      next_ = std::move(page->Next);
    }
    return std::optional<ListEntry>(std::move(entries_[pos_++]));
  }

 private:
  PageFetcher fetch_;
  std::vector<ListEntry> entries_;
  std::size_t pos_ = 0;
  std::string next_;
  bool last_ = false;
};

class BodyReader final : public repository::BlobReader {
 public:
  explicit BodyReader(std::unique_ptr<util::HttpResponse> resp) : resp_(std::move(resp)) {
    if (auto len = resp_->Header("Content-Length")) size_ = std::strtoll(len->c_str(), nullptr, 10);
  }
  std::int64_t Size() const override { return size_; }
  Result<std::size_t> Read(std::span<char> buf) override { return resp_->Read(buf); }
  Status Close() override { return resp_->Close(); }

 private:
  std::unique_ptr<util::HttpResponse> resp_;
  std::int64_t size_ = -1;
};

}  // namespace

std::unique_ptr<repository::ListIterator> PagedList(PageFetcher fetch) {
  return std::make_unique<PagedIterator>(std::move(fetch));
}

Result<std::string> OkBody(Result<std::unique_ptr<util::HttpResponse>> resp, const AnswerFailure& failure) {
  if (!resp) return Fail(resp.error());
  auto body = (*resp)->ReadRest();
  if (!body) return Fail(body.error());
  if ((*resp)->StatusCode() != 200) return Fail(failure(**resp, *body));
  return body;
}

std::unique_ptr<repository::BlobReader> ResponseReader(std::unique_ptr<util::HttpResponse> resp) {
  return std::make_unique<BodyReader>(std::move(resp));
}

}  // namespace rigkit::backup::stores
