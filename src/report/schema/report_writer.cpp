/*
 * Builds report archives through TarGzWriter, either from collector results or from a directory
 * tree already on disk. WriteCollector records the host and collector in the index, then hands
 * each piece to WriteJSON or WriteFile. WriteJSON wraps its text as an in-memory body, so both end
 * in the copy loop of WriteFile. The index grows with these calls and is written by Close, which
 * therefore has to come last. PackReport shares none of this state and uses a tar writer of its
 * own.
 */
#include "report/schema/report_writer.h"

#include <vector>

#include "io/output/json.h"
#include "report/schema/targz.h"
#include "util/commander/text.h"
#include "util/path.h"

namespace rigkit::report::schema {
namespace {

constexpr std::size_t kCopyBuffer = 128 * 1024;

// Why a file's path may not be stored, or nullopt when it may.
std::optional<std::string> badFilePath(const std::string& path) {
  if (path.empty()) return "empty file path";
  if (util::IsAbsPath(path)) return fmt::format("file path {} is absolute", util::commander::QuoteText(path));
  // The cleaned form is tested because parent steps can hide in the middle of a path. A result of
  // "../b" is refused, while "..b" passes as an ordinary name. A plain "." is refused because it
  // names the directory itself, not a file in it.
  std::string clean = util::CleanPath(path);
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return fmt::format("file path {} leads outside the collector's directory", util::commander::QuoteText(path));
  }
  return std::nullopt;
}

}  // namespace

bool IsPlainComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Defaulted here, where TarGzWriter is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
ReportWriter::~ReportWriter() = default;

Result<std::unique_ptr<ReportWriter>> ReportWriter::Create(util::File& out, std::string name, std::string generatedBy,
                                                           util::TimePoint timestamp, std::string version) {
  auto tar = TarGzWriter::Create(out);
  if (!tar) return Fail(tar.error());
  std::unique_ptr<ReportWriter> w(new ReportWriter());
  w->tar_ = std::move(*tar);
  w->name_ = std::move(name);
  w->index_.GeneratedBy = std::move(generatedBy);
  w->index_.Timestamp = timestamp;
  w->index_.RigkitVersion = std::move(version);
  return w;
}

Status ReportWriter::WriteFile(const std::string& entry, util::File& body) {
  // The tar header precedes the data and carries its size, so the length is measured first. A seek
  // that fails here leaves the archive untouched.
  auto end = body.Seek(0, SEEK_END);
  if (!end) return Fail(end.error());
  if (auto s = body.Seek(0, SEEK_SET); !s) return Fail(s.error());
  const std::int64_t size = *end;
  if (auto h = tar_->WriteHeader({util::CleanPath(entry), 0644, size, std::chrono::system_clock::now()}); !h) return h;
  // The copy reads one byte past the announced size, so that a body that
  // grew is noticed as surely as one that shrank; either leaves the entry
  // unfinished, and the archive is abandoned rather than padded.
  std::vector<char> buf(kCopyBuffer);
  std::int64_t copied = 0;
  for (;;) {
    std::size_t want = buf.size();
    // With a size of 10 the first read asks for 11 bytes. An unchanged body gives 10, then the
    // next read asks for 1 and gets 0, which ends the loop; an 11th byte trips the check below
    // before it is written.
    if (copied <= size) want = static_cast<std::size_t>(std::min<std::int64_t>(size - copied + 1, want));
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) {
      tar_->Abandon();
      return Fail(Wrapf(n.error(), "copy {}", entry));
    }
    if (*n == 0) break;
    if (copied + static_cast<std::int64_t>(*n) > size) {
      tar_->Abandon();
      return Fail(Errorf("copy {}: {} grew beyond its {} bytes while it was written", entry, body.Name(), size));
    }
    if (auto w = tar_->WriteData(std::string_view(buf.data(), *n)); !w) return w;
    copied += static_cast<std::int64_t>(*n);
  }
  if (copied != size) {
    tar_->Abandon();
    return Fail(Errorf("copy {}: {} ended after {} of its {} bytes while it was written", entry, body.Name(), copied,
                       size));
  }
  return Ok();
}

Status ReportWriter::WriteJSON(const std::string& entry, const nlohmann::ordered_json& value) {
  auto text = io::output::MarshalJSON(value);
  if (!text) return Fail(text.error());
  auto body = NewBytesBody(entry, std::move(*text));
  return WriteFile(entry, *body);
}

Status ReportWriter::WriteCollector(const std::string& host, const std::string& id, const CollectorOutput* output,
                                    const Error* collectionError) {
  if (!IsPlainComponent(host)) {
    return Fail(Errorf("invalid host name {}: it must be one plain path component", util::commander::QuoteText(host)));
  }
  auto [it, fresh] = index_.Hosts.try_emplace(host);
  if (fresh) {
    it->second.GeneratedBy = index_.GeneratedBy;
    it->second.Timestamp = index_.Timestamp;
    it->second.Directory = host;
  }
  it->second.Collectors.Add(id);
  const std::string prefix = util::JoinPath(util::JoinPath(name_, host), id);

  if (collectionError != nullptr) {
    auto body = NewBytesBody(prefix + ".error", collectionError->What() + "\n");
    if (auto s = WriteFile(prefix + ".error", *body); !s) return s;
  }
  if (output == nullptr) return Ok();
  if (output->Data) {
    if (auto s = WriteJSON(prefix + ".json", *output->Data); !s) return s;
  }
  if (output->Files.empty()) return Ok();

  // Works on a copy, because output is const and a refused file must lose its body yet stay in the
  // list with a reason. An error that was already set is kept.
  std::vector<FileInfo> files = output->Files;
  for (auto& f : files) {
    if (auto bad = badFilePath(f.Path)) {
      if (f.Err.empty()) f.Err = *bad;
      f.Body = nullptr;
    }
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : files) list.push_back(f);
  if (auto s = WriteJSON(prefix + ".files.json", list); !s) return s;
  for (const auto& f : files) {
    if (!f.Body) continue;
    if (auto s = WriteFile(prefix + "/" + f.Path, *f.Body); !s) return s;
  }
  return Ok();
}

Status ReportWriter::Close() {
  nlohmann::ordered_json idx = index_;
  auto w = WriteJSON(name_ + "/index.json", idx);
  // The archive is closed even when the index failed, but the index's error is returned first,
  // since it is the earlier one.
  auto c = tar_->Close();
  if (!w) return w;
  return c;
}

Status PackReport(util::FileSystem& fs, const std::string& sourceDir, util::File& out) {
  auto tar = TarGzWriter::Create(out);
  if (!tar) return Fail(tar.error());
  const std::string root = util::CleanPath(sourceDir);
  const std::string parent = util::DirName(root);
  auto walked = fs.Walk(sourceDir, [&](const std::string& path, const util::FileInfo* info, const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (!info->IsRegular()) return Ok();
    std::string clean = util::CleanPath(path);
    // For a source of "out/rep" the parent is "out", so "out/rep/h1/a.json" is stored as
    // "rep/h1/a.json". With "." as the parent, the cleaned path already has that form.
    std::string name = parent == "." ? clean : util::RelativePath(parent, clean);
    if (name.starts_with("/") || name.starts_with("../")) {
      return Fail(Errorf("Rel: can't make {} relative to {}", path, parent));
    }
    // The header takes its size from the data read here, not from the walk's info, so the two
    // agree even if the file changed in between.
    auto data = fs.ReadFile(path);
    if (!data) return Fail(data.error());
    TarGzWriter::Header h{name, info->Perm(), static_cast<std::int64_t>(data->size()), info->mtime};
    if (auto s = (*tar)->WriteHeader(h); !s) return s;
    return (*tar)->WriteData(*data);
  });
  // The streams are closed on every way out. A failure to finish them
  // leaves a truncated archive, so it is reported when the walk went well.
  if (!walked) {
    (*tar)->Abandon();
    return walked;
  }
  return (*tar)->Close();
}

}  // namespace rigkit::report::schema
