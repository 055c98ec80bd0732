/*
 * Gathers a collector's files as entries that hold a body, an error text or both, and converts
 * those entries to and from JSON. The adding methods all end in one append: a file is either kept
 * open as its own body, or read at once and wrapped in an in-memory file that offers the same
 * interface. Failures to open or read become entries, except a shortage of descriptors, which goes
 * back to the caller. The directory walk adds its files one by one through the same path.
 */
#include "report/schema/collector_output.h"

#include <cerrno>
#include <cstring>

#include "util/path.h"
#include "util/regular_file.h"

namespace rigkit::report::schema {
namespace {

// A read-only file over a string it owns. The read position belongs to the object, so holders of
// the same shared pointer advance it for each other; ReadAt neither uses nor moves it.
class BytesBody final : public util::File {
 public:
  BytesBody(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}

  const std::string& Name() const override { return name_; }

  // Returns 0 at the end. With 10 bytes and a buffer of 4, successive calls give 4, 4, 2 and then
  // 0.
  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = copyAt(buf, pos_);
    pos_ += n;
    return n;
  }

  rigkit::Status Write(std::string_view) override { return Fail(util::PathError("write", name_, EBADF)); }

  // An unknown `whence` sets the base to -1 and so fails the same check as a target before the
  // start. With 10 bytes, SEEK_END and -3 lead to 7. A target past the end is accepted, and reads
  // from there return 0.
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                        : whence == SEEK_END ? static_cast<std::int64_t>(data_.size())
                                             : -1;
    if (base < 0 || base + offset < 0) return Fail(util::PathError("seek", name_, EINVAL));
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }

  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    // Must precede the cast: a negative offset would become a huge unsigned one and look like the
    // end of the data.
    if (offset < 0) return Fail(util::PathError("read", name_, EINVAL));
    return copyAt(buf, static_cast<std::size_t>(offset));
  }

  rigkit::Status Sync() override { return Ok(); }

  Result<util::FileInfo> Stat() override {
    util::FileInfo fi;
    fi.name = util::BaseName(name_);
    fi.size = static_cast<std::int64_t>(data_.size());
    fi.mode = S_IFREG | 0444;
    return fi;
  }

  rigkit::Status Close() override { return Ok(); }

 private:
  std::size_t copyAt(std::span<char> buf, std::size_t at) const {
    // Keeps the subtraction below from wrapping around when the position lies past the end.
    if (at >= data_.size()) return 0;
    std::size_t n = std::min(buf.size(), data_.size() - at);
    std::memcpy(buf.data(), data_.data() + at, n);
    return n;
  }

  std::string name_;
  std::string data_;
  std::size_t pos_ = 0;
};

// A template because json and ordered_json are distinct types; with the latter, keys come out in
// the order assigned here.
template <class J>
void fileToJSON(J& j, const FileInfo& f) {
  j = J::object();
  j["path"] = f.Path;
  if (!f.SourcePath.empty()) j["sourcePath"] = f.SourcePath;
  if (!f.Err.empty()) j["err"] = f.Err;
}

}  // namespace

void to_json(nlohmann::json& j, const FileInfo& f) { fileToJSON(j, f); }
void to_json(nlohmann::ordered_json& j, const FileInfo& f) { fileToJSON(j, f); }

void from_json(const nlohmann::json& j, FileInfo& f) {
  // Clears whatever the target held, its body included, so a null value leaves an empty entry.
  f = FileInfo{};
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "file entry must be an object", &j);
  // An absent or null key leaves the field empty; a value that is not a string makes get throw.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("path", f.Path);
  text("sourcePath", f.SourcePath);
  text("err", f.Err);
}

std::shared_ptr<util::File> NewBytesBody(std::string name, std::string data) {
  return std::make_shared<BytesBody>(std::move(name), std::move(data));
}

// Only the text of `err` is kept, so the pointer need not outlive the call.
void CollectorOutput::AddReaderWithSource(std::string sourcePath, std::string path, std::shared_ptr<util::File> body,
                                          const Error* err) {
  Files.push_back(FileInfo{std::move(path), std::move(sourcePath), err ? err->What() : std::string(), std::move(body)});
}

void CollectorOutput::AddReader(std::string path, std::shared_ptr<util::File> body, const Error* err) {
  AddReaderWithSource("", std::move(path), std::move(body), err);
}

Status CollectorOutput::AddFile(util::FileSystem& fs, const std::string& sourcePath, std::string path,
                                util::LastLink link) {
  auto f = util::OpenRegularFile(fs, sourcePath, link);
  if (!f) {
    // Has to come before the entry is added, so that a shortage leaves Files unchanged.
    if (util::IsDescriptorShortage(f.error())) return Fail(f.error());
    AddReaderWithSource(sourcePath, std::move(path), nullptr, &f.error());
    return Ok();
  }
  AddReaderWithSource(sourcePath, std::move(path), std::shared_ptr<util::File>(std::move(*f)), nullptr);
  return Ok();
}

Status CollectorOutput::AddFileReadOnce(util::FileSystem& fs, const std::string& sourcePath, std::string path) {
  // The files read at once are the kernel's, named by the suite itself,
  // and some are the kernel's own links (/proc/mounts).
  auto data = util::ReadRegularFile(fs, sourcePath, util::LastLink::Follow);
  if (!data) {
    if (util::IsDescriptorShortage(data.error())) return Fail(data.error());
    AddReaderWithSource(sourcePath, std::move(path), nullptr, &data.error());
    return Ok();
  }
  // The body carries the source path as its name, while the entry's Path is the place in the
  // output.
  AddReaderWithSource(sourcePath, std::move(path), NewBytesBody(sourcePath, std::move(*data)), nullptr);
  return Ok();
}

Status CollectorOutput::AddAllFilesRecursive(util::FileSystem& fs, const std::string& sourcePath,
                                             const std::string& destPath, util::LastLink link) {
  const std::string root = util::CleanPath(sourcePath);
  return fs.Walk(sourcePath, [&](const std::string& path, const util::FileInfo* info, const Error* err) -> Status {
    // Checked first, before `info` is dereferenced.
    if (err != nullptr) return Fail(*err);
    if (info->IsDir()) return Ok();
    std::string clean = util::CleanPath(path);
    // For "/var/log" the prefix is "/var/log/", so "/var/log/a/b" gives "a/b" while "/var/logs/x"
    // does not match. The root "/" is special because adding a slash would give "//", which no
    // cleaned path starts with.
    std::string prefix = root == "/" ? "/" : root + "/";
    if (!clean.starts_with(prefix)) return Fail(Errorf("Rel: can't make {} relative to {}", path, sourcePath));
    // A file that cannot be opened becomes an entry and the walk goes on; a descriptor shortage
    // ends it.
    return AddFile(fs, path, util::JoinPath(destPath, clean.substr(prefix.size())), link);
  });
}

}  // namespace rigkit::report::schema
