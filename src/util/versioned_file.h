// Versioned files: the suite's own HCL files, each beginning with the
// version of its format ("version = N", an empty line, then the record).
//
// A file kind is defined once with one factory per version; reading makes
// the record of the stored version and migrates it up to the newest one,
// writing always writes the newest. A record type derives from HclRecord
// (below) and names its keys in a static HclMap (util/hcl/mapping.h):
//
//   struct CacheFileV1 : util::HclRecord<CacheFileV1> {
//     std::string MasterID;
//     int VersionNumber() const override { return 1; }
//     Status MigrateFrom(const Version&) override { return Ok(); }
//     template <class M, class Self>
//     static void HclMap(M& m, Self& r) { m.Attr("masterid", r.MasterID); }
//   };
//   const util::VersionedFile kCacheFile =
//       util::DefineVersionedFile({[] { return std::make_unique<CacheFileV1>(); }});
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/hcl/document.h"
#include "util/hcl/flat_decode.h"
#include "util/hcl/flat_document.h"
#include "util/hcl/mapping.h"

namespace rigkit::util {

class FileSystem;
struct UserInfo;

// One version of a file's record.
class Version {
 public:
  virtual ~Version() = default;

  // Fills this record from the record of the next older version.
  [[nodiscard]] virtual Status MigrateFrom(const Version& older) = 0;
  // This record's version number, 1 for the first.
  virtual int VersionNumber() const = 0;

  // The record as an HCL body or text, and back; HclRecord provides them all.
  virtual hcl::Body EncodeHcl() const = 0;
  [[nodiscard]] virtual Status DecodeHcl(const hcl::Body& body) = 0;
  // DecodeHcl from a body the caller gives up, which may be taken apart.
  [[nodiscard]] virtual Status ConsumeHcl(hcl::Body&& body) = 0;
  // DecodeHcl from the flat form of a text: false at the first problem,
  // which DecodeHcl of the text's Body then names (see hcl::DecodeFlat).
  [[nodiscard]] virtual bool DecodeFlatHcl(const hcl::FlatDocument& doc) = 0;
  // Appends the record's text, the same as hcl::AppendFormat of EncodeHcl().
  [[nodiscard]] virtual Status AppendHcl(std::string& out) const = 0;

  // The record with its keys, "&{key:value ...}", for messages.
  virtual std::string Describe() const;
};

// Implements the HCL side of Version through Derived::HclMap.
template <class Derived>
class HclRecord : public Version {
 public:
  hcl::Body EncodeHcl() const override { return hcl::Encode(static_cast<const Derived&>(*this)); }
  Status DecodeHcl(const hcl::Body& body) override { return hcl::Decode(body, static_cast<Derived&>(*this)); }
  Status ConsumeHcl(hcl::Body&& body) override { return hcl::Decode(std::move(body), static_cast<Derived&>(*this)); }
  bool DecodeFlatHcl(const hcl::FlatDocument& doc) override {
    return hcl::DecodeFlat(doc, static_cast<Derived&>(*this));
  }
  // Straight to text, without the document in between.
  Status AppendHcl(std::string& out) const override {
    return hcl::AppendEncoded(out, static_cast<const Derived&>(*this));
  }
};

// Makes a new, empty record of one version.
using VersionFactory = std::function<std::unique_ptr<Version>()>;

// The mode of every versioned file the suite writes.
inline constexpr mode_t kVersionedFileMode = 0640;

class VersionedFile {
 public:
  // The newest version number.
  int Newest() const { return static_cast<int>(versions_.size()); }

  // Reads a document into the newest record. A missing, zero or negative
  // "version" means 1; one above the newest means the newest.
  [[nodiscard]] Result<std::unique_ptr<Version>> Unmarshal(std::string_view bytes) const;

  // Reads the file and Unmarshals it.
  [[nodiscard]] Result<std::unique_ptr<Version>> LoadFromDisk(FileSystem& fs, const std::string& path) const;

  // The document of a record, migrated to the newest version.
  [[nodiscard]] Result<std::string> Marshal(const Version& record) const;

  // Marshals the record and replaces the file atomically with `mode` (0640
  // unless the file kind keeps a secret and asks for less), owned by `owner`
  // (see AtomicWriteFile). A file that already holds a
  // newer version than this program knows is never written over: that fails
  // with an error naming the file and both versions, so that what a newer
  // program stored is not silently lost.
  [[nodiscard]] Status SaveToDisk(FileSystem& fs, const std::string& path, const UserInfo* owner,
                                  const Version& record, mode_t mode = kVersionedFileMode) const;

  // The version stored in a document (before clamping; 1 when absent or
  // below 1).
  [[nodiscard]] static Result<int64_t> StoredVersion(const hcl::Body& body);

 private:
  friend VersionedFile DefineVersionedFile(std::vector<VersionFactory> factories);
  explicit VersionedFile(std::vector<VersionFactory> versions) : versions_(std::move(versions)) {}

  // The record migrated to the newest version; nullptr when it already is.
  [[nodiscard]] Result<std::unique_ptr<Version>> Migrate(const Version& record) const;

  std::vector<VersionFactory> versions_;
};

// Defines a file kind; factories in version order (the first makes version
// 1). A factory that makes another version stops the program: that is a
// programming error, found at start-up.
VersionedFile DefineVersionedFile(std::vector<VersionFactory> factories);

// The record as its own type, or nullptr when it is of another type.
template <class T>
T* RecordAs(const std::unique_ptr<Version>& v) {
  return dynamic_cast<T*>(v.get());
}

}  // namespace rigkit::util
