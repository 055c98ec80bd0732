/*
 * Formats and parses the short answers: a node ID, a list of variable names, and a version with
 * its commit. The two node records share a pair of helpers and differ just in the name passed to
 * the object check. Each reader parses the text, requires an object and then fills its fields in
 * place, stopping at the first error.
 */
#include "dravinctl/outputv1/simple.h"

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"

namespace rigkit::dravinctl::outputv1 {

namespace output = io::output;
using nlohmann::ordered_json;

namespace {

// Writes straight into the caller's field through id; what is the record name handed to the object
// check.
Status readID(std::string_view data, std::string_view what, std::string& id) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = jsonread::ExpectObject(*j, what); !st) return st;
  return jsonread::String(*j, "dravinId", id);
}

// Human output is refused as well as quiet, so callers of the two node records must ask for JSON.
Result<std::string> idOnlyJSON(output::Format format, const std::string& id) {
  if (format == output::Format::JSON) return output::MarshalJSON(ordered_json{{"dravinId", id}});
  return Fail(output::ErrUnsupportedFormat);
}

}  // namespace

Result<std::string> CreateNode::Format(output::Format format) const { return idOnlyJSON(format, DravinID); }
Status CreateNode::UnmarshalJSON(std::string_view data) { return readID(data, "CreateNode", DravinID); }

Result<std::string> RegisterNode::Format(output::Format format) const { return idOnlyJSON(format, DravinID); }
Status RegisterNode::UnmarshalJSON(std::string_view data) { return readID(data, "RegisterNode", DravinID); }

Result<std::string> ListSyncVars::Format(output::Format format) const {
  if (format == output::Format::JSON) {
    // An empty list is still written as an array, so "syncVars" is present in every JSON answer.
    return output::MarshalJSON(ordered_json{{"syncVars", SyncVars.empty() ? ordered_json::array() : ordered_json(SyncVars)}});
  }
  if (format != output::Format::Human) return Fail(output::ErrUnsupportedFormat);
  std::string out;
  for (std::size_t i = 0; i < SyncVars.size(); ++i) {
    // The newline goes between names and one more is added at the end: a and b give "a\nb\n", and
    // an empty list gives a single newline.
    if (i > 0) out += "\n";
    out += SyncVars[i];
  }
  return out + "\n";
}

Status ListSyncVars::UnmarshalJSON(std::string_view data) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = jsonread::ExpectObject(*j, "ListSyncVars"); !st) return st;
  return jsonread::Strings(*j, "syncVars", SyncVars);
}

Result<std::string> Version::Format(output::Format format) const {
  if (format == output::Format::JSON) {
    // Begins as an object so that a record with both fields empty prints {} and not null.
    ordered_json j = ordered_json::object();
    if (!Version.empty()) j["version"] = Version;
    if (!CommitHash.empty()) j["commitHash"] = CommitHash;
    return output::MarshalJSON(j);
  }
  if (format != output::Format::Human) return Fail(output::ErrUnsupportedFormat);
  // Unlike the JSON form, this prints both labels even when their values are empty.
  return fmt::format("Version: {}\nCommit: {}\n", Version, CommitHash);
}

Status Version::UnmarshalJSON(std::string_view data) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = jsonread::ExpectObject(*j, "Version"); !st) return st;
  // The version is stored before the commit is read, so an error on "commitHash" can leave a new
  // version beside the old commit.
  if (Status st = jsonread::String(*j, "version", Version); !st) return st;
  return jsonread::String(*j, "commitHash", CommitHash);
}

}  // namespace rigkit::dravinctl::outputv1
