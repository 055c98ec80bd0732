/*
 * Turns the bytes of dravinctl.hcl into a version 1 record and then makes its relative paths
 * absolute or relative to the file's directory.
 */
#include "dravinctl/config/config_file.h"

#include "util/fatal.h"
#include "util/path.h"

namespace rigkit::dravinctl::config {

const util::VersionedFile& ConfigFile() {
  static const util::VersionedFile file =
      util::DefineVersionedFile({[] { return std::make_unique<ConfigFileV1>(); }});
  return file;
}

namespace {

void fillWithDefaults(ConfigFileV1& cfg, std::string_view path) {
  std::string dir = util::DirName(path);
  for (std::string* p : {&cfg.NodeMetadataFile, &cfg.DefaultInstallDir, &cfg.SslCaFile}) {
    // Empty paths stay empty, so "not set" does not turn into the directory itself. For a file at
    // /etc/d/dravinctl.hcl, ca.pem becomes /etc/d/ca.pem.
    if (!p->empty() && !util::IsAbsPath(*p)) *p = util::JoinPath(dir, *p);
  }
}

}  // namespace

Result<ConfigFileV1> LoadConfigFileFromBytes(std::string_view bytes, std::string_view path) {
  auto record = ConfigFile().Unmarshal(bytes);
  if (!record) return Fail(record.error());
  ConfigFileV1* cfg = util::RecordAs<ConfigFileV1>(*record);
  if (cfg == nullptr) util::Fatal("Unexpected state version loaded from disk");
  ConfigFileV1 out = std::move(*cfg);
  fillWithDefaults(out, path);
  return out;
}

}  // namespace rigkit::dravinctl::config
