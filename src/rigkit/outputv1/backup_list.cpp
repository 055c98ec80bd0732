/*
 * Renders the backup list as JSON, as a table or as bare names. Format works on the mutable
 * Backups member, so a const call may still reorder the list, and two threads must not format the
 * same object at once.
 */
#include "rigkit/outputv1/backup_list.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "backup/backup_json.h"
#include "io/output/json.h"
#include "io/output/table.h"
#include "util/printable.h"

namespace rigkit::outputv1 {

namespace out = io::output;

namespace {

// Compares cluster ID first, then database name, then backup ID; std::tie builds tuples of
// references, so no strings are copied. Records equal in all three keep their order.
void sortBackups(std::vector<backup::Backup>& backups) {
  std::stable_sort(backups.begin(), backups.end(), [](const backup::Backup& a, const backup::Backup& b) {
    return std::tie(a.ClusterID, a.DatabaseName, a.BackupID) < std::tie(b.ClusterID, b.DatabaseName, b.BackupID);
  });
}

}  // namespace

Result<std::string> BackupList::Format(out::Format format) const {
  switch (format) {
    case out::Format::JSON: {
      sortBackups(Backups);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& b : Backups) list.push_back(backup::BackupToJSON(b));
      // The nested braces form an object with the single key "backups"; an empty list prints as an
      // empty array, not as the message used for human text.
      return out::MarshalJSON(nlohmann::ordered_json{{"backups", std::move(list)}});
    }
    case out::Format::Quiet: {
      std::vector<std::string> names;
      for (const auto& b : Backups) names.push_back(b.GetName());
      // Sorts a separate vector of names and does so before escaping, so the order follows the raw
      // names.
      std::sort(names.begin(), names.end());
      // One name a line: a line break of its own would list another.
      for (auto& n : names) n = util::EscapeControls(n);
      std::string text;
      for (const auto& n : names) text += n + "\n";
      return text;
    }
    // Human leaves the switch and is handled below.
    case out::Format::Human: break;
    default: return Fail(out::ErrUnsupportedFormat);
  }
  if (Backups.empty()) return std::string("No backups found\n");
  sortBackups(Backups);
  out::TableFormatter t;
  t.SetHeader({"ClusterName", "DatabaseName", "StartTimestamp", "EndTimestamp", "BackupPath", "Status", "Size in MB"});
  for (const auto& b : Backups) {
    // Every cell comes from a record in the repository; a line break of its
    // own would forge a row.
    const auto shown = [](const std::string& s) { return util::EscapeControls(s); };
    t.Append({shown(b.ClusterName), shown(b.DatabaseName), b.StartTimestamp.String(), b.EndTimestamp.String(),
              shown(b.BackupPath), shown(b.Status), std::to_string(b.SizeInMB)});
  }
  return t.Format(out::Format::Human);
}

}  // namespace rigkit::outputv1
