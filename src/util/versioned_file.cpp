#include "util/versioned_file.h"

#include <optional>

#include <fmt/core.h>

#include "util/atomic_file.h"
#include "util/fatal.h"
#include "util/file_system.h"
#include "util/hcl/flat_decode.h"
#include "util/hcl/flat_document.h"
#include "util/hcl/format.h"
#include "util/hcl/parse.h"
#include "util/user_info.h"

namespace rigkit::util {

namespace {

struct Header {
  int64_t Version = 0;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("version", r.Version);
  }
};

void DescribeValue(std::string& out, const hcl::Value& v) {
  switch (v.kind) {
    case hcl::Value::Kind::kString: out += v.text; break;
    case hcl::Value::Kind::kList:
      out += '[';
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i > 0) out += ' ';
        DescribeValue(out, v.list[i]);
      }
      out += ']';
      break;
    default: {
      auto text = hcl::FormatValue(v);
      out += text ? *text : "?";
    }
  }
}

void DescribeBody(std::string& out, const hcl::Body& body) {
  out += '{';
  for (size_t i = 0; i < body.entries.size(); ++i) {
    const hcl::Entry& e = body.entries[i];
    if (i > 0) out += ' ';
    out += e.name;
    out += ':';
    if (e.IsAttribute()) {
      DescribeValue(out, e.value);
    } else {
      DescribeBody(out, e.body);
    }
  }
  out += '}';
}

}  // namespace

std::string Version::Describe() const {
  std::string out = "&";
  DescribeBody(out, EncodeHcl());
  return out;
}

VersionedFile DefineVersionedFile(std::vector<VersionFactory> factories) {
  for (size_t i = 0; i < factories.size(); ++i) {
    std::unique_ptr<Version> v = factories[i]();
    int want = static_cast<int>(i + 1);
    if (v == nullptr || v->VersionNumber() != want) {
      Fatal(fmt::format("Expected {} to have version {}", v ? v->Describe() : "<nil>", want));
    }
  }
  return VersionedFile(std::move(factories));
}

Result<int64_t> VersionedFile::StoredVersion(const hcl::Body& body) {
  Header h;
  if (auto st = hcl::Decode(body, h); !st) return Fail(st.error());
  return h.Version < 1 ? 1 : h.Version;
}

namespace {

// StoredVersion of a flat document; nothing when it has no valid version.
std::optional<int64_t> FlatStoredVersion(const hcl::FlatDocument& doc) {
  Header h;
  if (!hcl::DecodeFlat(doc, h)) return std::nullopt;
  return h.Version < 1 ? 1 : h.Version;
}

}  // namespace

Result<std::unique_ptr<Version>> VersionedFile::Migrate(const Version& record) const {
  int v = record.VersionNumber();
  if (v < 1 || v > Newest()) {
    return Fail(Errorf("a record of version {} is not one of versions 1 to {} of this file", v, Newest()));
  }
  std::unique_ptr<Version> current;
  for (int w = v + 1; w <= Newest(); ++w) {
    std::unique_ptr<Version> next = versions_[static_cast<size_t>(w - 1)]();
    if (auto st = next->MigrateFrom(current ? *current : record); !st) return Fail(st.error());
    current = std::move(next);
  }
  return current;
}

Result<std::unique_ptr<Version>> VersionedFile::Unmarshal(std::string_view bytes) const {
  // Read flat first: a large file decodes in a fraction of the time and
  // memory its Body would take. A text that does not read or decode that
  // way is read again in full below, which names the problem.
  if (auto doc = hcl::ParseFlat(bytes)) {
    if (auto stored = FlatStoredVersion(*doc)) {
      int v = *stored > Newest() ? Newest() : static_cast<int>(*stored);
      std::unique_ptr<Version> record = versions_[static_cast<size_t>(v - 1)]();
      if (record->DecodeFlatHcl(*doc)) {
        auto migrated = Migrate(*record);
        if (!migrated) return Fail(migrated.error());
        return *migrated ? std::move(*migrated) : std::move(record);
      }
    }
  }
  auto body = hcl::Parse(bytes);
  if (!body) return Fail(Wrap(body.error(), "invalid HCL"));
  auto stored = StoredVersion(*body);
  if (!stored) return Fail(Wrap(stored.error(), "invalid HCL"));
  int v = *stored > Newest() ? Newest() : static_cast<int>(*stored);
  std::unique_ptr<Version> record = versions_[static_cast<size_t>(v - 1)]();
  if (auto st = record->ConsumeHcl(std::move(*body)); !st) return Fail(st.error());
  auto migrated = Migrate(*record);
  if (!migrated) return Fail(migrated.error());
  return *migrated ? std::move(*migrated) : std::move(record);
}

Result<std::unique_ptr<Version>> VersionedFile::LoadFromDisk(FileSystem& fs, const std::string& path) const {
  // The file may lie where others can plant something else at its name.
  auto bytes = fs.ReadRegularFile(path);
  if (!bytes) return Fail(Wrapf(bytes.error(), "could not read file {}", path));
  return Unmarshal(*bytes);
}

Result<std::string> VersionedFile::Marshal(const Version& record) const {
  auto migrated = Migrate(record);
  if (!migrated) return Fail(migrated.error());
  const Version& newest = *migrated ? **migrated : record;
  std::string out = fmt::format("version = {}\n\n", newest.VersionNumber());
  if (auto st = newest.AppendHcl(out); !st) {
    return Fail(Wrap(st.error(), "Failed to marshal object to bytes"));
  }
  return out;
}

Status VersionedFile::SaveToDisk(FileSystem& fs, const std::string& path, const UserInfo* owner,
                                 const Version& record, mode_t mode) const {
  // A file that cannot be read or parsed holds nothing a reader could use,
  // so only a readable newer file stops the write.
  auto existing = fs.ReadRegularFile(path);
  if (existing) {
    std::optional<int64_t> stored;
    if (auto doc = hcl::ParseFlat(*existing)) {
      stored = FlatStoredVersion(*doc);
    } else if (auto body = hcl::Parse(*existing)) {
      // Only texts too large for the flat form get here.
      if (auto v = StoredVersion(*body)) stored = *v;
    }
    if (stored && *stored > Newest()) {
      return Fail(Errorf("refusing to overwrite {}: it holds version {} of its format, newer than version {} "
                         "that this program writes",
                         path, *stored, Newest()));
    }
  }
  auto bytes = Marshal(record);
  if (!bytes) return Fail(bytes.error());
  // Most runs leave the node cache as they found it; a file that already
  // holds these bytes with this mode and owner needs no rewrite, and sparing
  // the fsync matters to every short command.
  if (existing && *existing == *bytes) {
    auto info = fs.Stat(path);
    if (info && info->IsRegular() && info->Perm() == mode &&
        (owner == nullptr || (info->uid == owner->UID && info->gid == owner->GID))) {
      return Ok();
    }
  }
  return AtomicWriteFile(fs, path, *bytes, mode, owner);
}

}  // namespace rigkit::util
