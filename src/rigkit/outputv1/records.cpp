/*
 * Renders the small general records, each in its own Format method that switches on the requested
 * format and builds the whole text from the record's fields. The methods share no state and run no
 * commands, so the caller must fill a record before formatting it. A format that a record does not
 * handle ends in ErrUnsupportedFormat, never in empty text.
 */
#include "rigkit/outputv1/records.h"

#include <nlohmann/json.hpp>

#include "io/output/json.h"
#include "io/output/table.h"

namespace rigkit::outputv1 {

using io::output::ErrUnsupportedFormat;
namespace out = io::output;

Result<std::string> Env::Format(out::Format format) const {
  switch (format) {
    case out::Format::JSON: {
      nlohmann::ordered_json j;
      j["configFile"] = ConfigFile;
      j["stateFile"] = StateFile;
      j["cacheFile"] = CacheFile;
      j["backupCacheFile"] = BackupCacheFile;
      j["sessionDir"] = SessionDir;
      j["sshBinary"] = SSHBinary;
      return out::MarshalJSON(j);
    }
    case out::Format::Human: {
      // No header is set: each row is a key and its value, with the same keys as the JSON.
      out::TableFormatter t;
      t.Append({"configFile", ConfigFile});
      t.Append({"stateFile", StateFile});
      t.Append({"cacheFile", CacheFile});
      t.Append({"backupCacheFile", BackupCacheFile});
      t.Append({"sessionDir", SessionDir});
      t.Append({"sshBinary", SSHBinary});
      return t.Format(format);
    }
    default:
      return Fail(ErrUnsupportedFormat);
  }
}

Result<std::string> Version::Format(out::Format format) const {
  switch (format) {
    case out::Format::JSON: {
      // Both keys may be left out below, and the explicit object then prints {} where a default
      // value would print null.
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      if (!VersionText.empty()) j["version"] = VersionText;
      if (!CommitHash.empty()) j["commitHash"] = CommitHash;
      return out::MarshalJSON(j);
    }
    case out::Format::Human:
      // Unlike the JSON, this keeps both lines when a value is empty.
      return "Version: " + VersionText + "\nCommit: " + CommitHash + "\n";
    default:
      return Fail(ErrUnsupportedFormat);
  }
}

Result<std::string> SuccessRecord::Format(out::Format format) const {
  switch (format) {
    case out::Format::JSON:
      return out::MarshalJSON(nlohmann::ordered_json::object());
    case out::Format::Human:
      return std::string("Operation completed successfully\n");
    default:
      return Fail(ErrUnsupportedFormat);
  }
}

SuccessRecord Success() { return SuccessRecord{}; }

Result<std::string> Text::Format(out::Format format) const {
  if (format == out::Format::Human) return Value + "\n";
  return Fail(ErrUnsupportedFormat);
}

}  // namespace rigkit::outputv1
