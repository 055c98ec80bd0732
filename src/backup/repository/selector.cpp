/*
 * Turns the selection flags of a command into a subset of a backup listing. AddFlags ties the
 * flags to the selector's fields, so parsing has to come before Validate checks the combinations
 * and Select reads the values. Select does not call Validate itself, so the command must. With no
 * condition given, Select reduces the whole listing to the newest backup per cluster and database;
 * otherwise it filters with doesSelect and, under --latest, reduces what is left in the same way.
 */
#include "backup/repository/selector.h"

#include <map>
#include <utility>

#include <CLI/CLI.hpp>

#include "io/manager.h"
#include "rigkit/cmd/command.h"
#include "util/pflag_cli11.h"

namespace rigkit::backup::repository {

namespace {

// The leading space matters: both time flags append this text straight after the full stop of
// their own sentence.
constexpr const char* kTimeHelpTail =
    " TIME should be in the ISO 8601 format or a duration relative to the current time ('2006-01-02T15:04:05-0700', "
    "'2006-01-02', '-3h30m'). Time zone is optional but recommended. If TIME is specified without the time zone, a "
    "local time zone will be used";

}  // namespace

// CLI11 keeps references to the bound variables and writes them during parsing, so the selector
// must outlive the parse. It also lists options in the order they are registered here, so moving a
// line changes the help text.
void BackupSelector::AddFlags(cmd::Command& cmd) {
  CLI::App& app = cmd.App();
  util::AddPflag(app, "-n,--name", nameFlag_, "Select backup by name. Can be provided multiple times");
  util::AddPflag(app, "--before", before, std::string("Select backups created before the specified TIME.") + kTimeHelpTail);
  util::AddPflag(app, "--after", after, std::string("Select backups created after the specified TIME.") + kTimeHelpTail);
  util::AddPflag(app, "-t,--tag", tagFlag_,
                 "Select backups that match the specified tag(s). This flag can be provided multiple times");
  util::AddPflag(app, "--not-tag", notTagFlag_,
                 "Select backups that DO NOT match the specified tag(s). Can be provided multiple times");
  util::AddPflag(app, "--database", databaseFlag_,
                 "Select backups for the specified database(s). This flag can be provided multiple times");
  util::AddPflag(app, "--cluster-name", clusterNameFlag_,
                 "Select backups with the specified cluster name. This flag can be provided multiple times");
  util::AddPflag(app, "--cluster-id", clusterIDFlag_,
                 "Select backups with the specified cluster id. This flag can be provided multiple times");
  app.add_flag("--all", all, "Select all backups, not compatible with other selection flags, except for the --latest");
  app.add_flag("-l,--latest", latest, "Select only the latest backups for each <cluster id>, <database name>");
}

Status BackupSelector::Validate() const {
  // --latest is left out on purpose: it narrows a selection rather than making one, so it may
  // accompany --all. A new selection flag belongs both here and in isDefault.
  const bool conditions = name.HasStorage() || tag.HasStorage() || notTag.HasStorage() || database.HasStorage() ||
                          clusterName.HasStorage() || clusterID.HasStorage() || before.IsSet() || after.IsSet();
  if (all && conditions) return Fail(Error("--all flag is not compatible with other conditions"));
  if (before.IsSet() && after.IsSet() && after.Time() > before.Time()) {
    return Fail(Errorf("the --before flag ({}) must specify a time which is greater than the --after flag ({})",
                       before.String(), after.String()));
  }
  // An unset --tag gives an empty list, so the loop does not run; one tag shared by both flags is
  // enough to fail.
  for (const auto& t : tag.Elements().value_or(std::vector<std::string>{})) {
    if (notTag.Has(t)) return Fail(Error("the --tag and --not-tag flags must not specify the same tags"));
  }
  return Ok();
}

// True also when --latest is the only flag, as it is not tested here. Select then returns the
// newest backups just as it does with no flag.
bool BackupSelector::isDefault() const {
  return !name.HasStorage() && !tag.HasStorage() && !notTag.HasStorage() && !database.HasStorage() &&
         !clusterName.HasStorage() && !clusterID.HasStorage() && !before.IsSet() && !after.IsSet() && !all;
}

bool BackupSelector::doesSelect(const Backup& b) const {
  // The time bounds are not looked at under --all; Validate has already refused that combination.
  if (all) return true;
  // Backup times are whole seconds that anyone who can write to the store
  // sets, up to the year 9999; compared with a flag's nanosecond clock they
  // would overflow, so the flag's time is rounded to seconds instead (up for
  // "before", down for "after", which keeps both comparisons exact).
  if (before.IsSet() && !(b.EndTimestamp.Time < std::chrono::ceil<std::chrono::seconds>(before.Time()))) return false;
  // With --before at 10.5 s the bound becomes 11, so an end at 10 passes and one at 11 does not.
  // With --after at 10.5 s it becomes 10, so a start at 11 passes and one at 10 does not.
  if (after.IsSet() && !(b.StartTimestamp.Time > std::chrono::floor<std::chrono::seconds>(after.Time()))) return false;
  if (name.Has(b.GetName())) return true;
  if (database.Has(b.DatabaseName)) return true;
  if (clusterName.Has(b.ClusterName)) return true;
  if (clusterID.Has(b.ClusterID)) return true;
  return false;
}

std::vector<Backup> BackupSelector::getMostRecentBackups(const std::vector<Backup>& backups) {
  // Grouped by cluster and database; the first of equal end times stays.
  std::map<std::pair<std::string, std::string>, size_t> newest;
  // The map holds positions in this vector rather than pointers, which would dangle once push_back
  // reallocates.
  std::vector<Backup> out;
  for (const Backup& b : backups) {
    auto key = std::make_pair(b.ClusterID, b.DatabaseName);
    auto it = newest.find(key);
    if (it == newest.end()) {
      newest.emplace(key, out.size());
      out.push_back(b);
    } else if (out[it->second].EndTimestamp.Time < b.EndTimestamp.Time) {
      // Replacing in place keeps the position of the group's first backup. Ends A=5, B=7, A=9 come
      // out as A=9, B=7.
      out[it->second] = b;
    }
  }
  return out;
}

std::vector<Backup> BackupSelector::Select(const std::vector<Backup>& backups, io::Manager& io) const {
  if (isDefault()) {
    // The note is for human output alone, so other formats carry no stray prose. A failed write
    // does not stop the selection.
    if (!latest && io.GetFormat() == io::output::Format::Human) {
      (void)io.Writef("no selection options are specified, selecting the all latest backups\n");
    }
    return getMostRecentBackups(backups);
  }
  std::vector<Backup> kept;
  for (const Backup& b : backups) {
    if (doesSelect(b)) kept.push_back(b);
  }
  // The reduction runs after the filter: the result is the newest among the matching backups, even
  // if the same cluster and database has a newer one that did not match.
  if (latest) return getMostRecentBackups(kept);
  return kept;
}

}  // namespace rigkit::backup::repository
