/*
 * Converts backup records between JSON and the Backup struct and checks the names they carry.
 * ParseBackupComplete is lenient about the case of keys and about unknown ones but strict about
 * values, and BackupToJSON writes the same fields, with times and numbers as strings. Parsing does
 * not judge names, so code that builds a path or key from a record has to call CheckRecordNames
 * first.
 */
#include "backup/backup.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

#include <fmt/core.h>

#include "backup/backup_json.h"

namespace rigkit::backup {

namespace {

// The digit test is needed because from_chars would accept a leading minus sign. A value too large
// for int makes from_chars report an error, and the result is false.
bool parseDigits(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string BackupCompleteTime::String() const {
  // Straight from the seconds: a stored time may lie past what the system
  // clock's nanoseconds can hold (year 2262), and to_time_t would overflow.
  const auto t = static_cast<std::time_t>(Time.time_since_epoch().count());
  // gmtime_r gives UTC. tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads the form that String writes, also as UTC, so a four-digit year survives the round trip.
Result<BackupCompleteTime> BackupCompleteTime::Parse(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time \"{}\": not of the form YYYY-MM-DD hh:mm:ss", s)); };
  // The length is tested first, which keeps the indexes here and the substr calls below within the
  // text.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return bad();
  int y, mo, d, h, mi, se;
  if (!parseDigits(s.substr(0, 4), y) || !parseDigits(s.substr(5, 2), mo) || !parseDigits(s.substr(8, 2), d) ||
      !parseDigits(s.substr(11, 2), h) || !parseDigits(s.substr(14, 2), mi) || !parseDigits(s.substr(17, 2), se)) {
    return bad();
  }
  using namespace std::chrono;
  // ok() rejects dates that do not exist, such as month 13 or 30 February, and knows leap years. A
  // leap second, written as 60, is refused too.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  BackupCompleteTime t;
  t.Time = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  return t;
}

// Returns the second-to-last element of the path, which is the backup's name only if the path ends
// in a slash. "store/b1/" splits into "store", "b1" and "" and gives "b1", while "store/b1" gives
// "store". A path without a slash gives an empty string.
std::string Backup::GetName() const {
  std::vector<std::string_view> parts;
  std::string_view p = BackupPath;
  size_t start = 0;
  while (true) {
    size_t i = p.find('/', start);
    if (i == std::string_view::npos) {
      parts.push_back(p.substr(start));
      break;
    }
    parts.push_back(p.substr(start, i - start));
    start = i + 1;
  }
  if (parts.size() < 2) return "";
  return std::string(parts[parts.size() - 2]);
}

bool IsPlainName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // The explicit length of 3 keeps the NUL in the set; built from the literal alone, the view
  // would end before it.
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A path with no slash yields an empty name and "a/../" yields "..", and both are refused here.
// The {:?} format quotes and escapes the values, so control characters in a record cannot break up
// the message.
Status CheckRecordNames(const Backup& b) {
  auto refuse = [&](std::string_view what, std::string_view value) {
    return Fail(Errorf("invalid backup record {:?}: {} name {:?} cannot be one element of a key", b.BackupPath, what,
                       value));
  };
  if (const std::string name = b.GetName(); !IsPlainName(name)) return refuse("backup", name);
  if (!IsPlainName(b.DatabaseName)) return refuse("database", b.DatabaseName);
  return Ok();
}

// The ordered type keeps the keys in the order assigned here. Counts are written as strings
// because the parser accepts them in no other form.
nlohmann::ordered_json BackupToJSON(const Backup& b) {
  nlohmann::ordered_json j;
  j["Backup_Id"] = b.BackupID;
  j["Cluster_Name"] = b.ClusterName;
  j["Cluster_Id"] = b.ClusterID;
  j["Database_Name"] = b.DatabaseName;
  j["Start_Timestamp"] = b.StartTimestamp.String();
  j["End_Timestamp"] = b.EndTimestamp.String();
  j["Num_Partitions"] = std::to_string(b.NumPartitions);
  j["Backup_Path"] = b.BackupPath;
  j["Checksum"] = b.Checksum;
  j["Status"] = b.Status;
  j["Size"] = std::to_string(b.SizeInMB);
  return j;
}

std::string Backup::ToJSON() const { return BackupToJSON(*this).dump(2); }

// Fields absent from the document keep their defaults, and unknown keys are skipped.
Result<Backup> ParseBackupComplete(std::string_view bytes) {
  auto fail = [](const std::string& why) {
    return Fail(Wrap(Error(why), "failed to unmarshal BACKUP_COMPLETE"));
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("BACKUP_COMPLETE is not a JSON object");
  Backup b;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Keys match in any case. The parsed object iterates in sorted order, so if both "STATUS" and
    // "status" are present, the lowercase one comes later and wins.
    const std::string key = lower(it.key());
    const auto& v = it.value();
    auto text = [&](std::string& out) -> Status {
      // Null leaves a text field as it was; the number and time readers refuse it.
      if (v.is_null()) return Ok();
      if (!v.is_string()) return Fail(Errorf("json: cannot unmarshal {} into field {} of type string", v.type_name(), it.key()));
      out = v.get<std::string>();
      return Ok();
    };
    auto number = [&](auto& out) -> Status {
      if (!v.is_string()) {
        return Fail(Errorf("json: invalid use of ,string struct tag, trying to unmarshal {} into field {}", v.type_name(), it.key()));
      }
      std::string s = v.get<std::string>();
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // The whole string must be consumed and fit the field's type: "12" passes, while "12 MB", an
      // empty string or an overflowing number fails.
      if (ec != std::errc() || p != s.data() + s.size()) return Fail(Errorf("json: invalid number \"{}\" for field {}", s, it.key()));
      return Ok();
    };
    auto time = [&](BackupCompleteTime& out) -> Status {
      if (!v.is_string()) return Fail(Errorf("json: cannot unmarshal {} into field {} as a time", v.type_name(), it.key()));
      auto t = BackupCompleteTime::Parse(v.get<std::string>());
      if (!t) return Fail(t.error());
      out = *t;
      return Ok();
    };
    Status st = Ok();
    if (key == "backup_id") st = text(b.BackupID);
    else if (key == "cluster_name") st = text(b.ClusterName);
    else if (key == "cluster_id") st = text(b.ClusterID);
    else if (key == "database_name") st = text(b.DatabaseName);
    else if (key == "start_timestamp") st = time(b.StartTimestamp);
    else if (key == "end_timestamp") st = time(b.EndTimestamp);
    else if (key == "num_partitions") st = number(b.NumPartitions);
    else if (key == "backup_path") st = text(b.BackupPath);
    else if (key == "checksum") st = text(b.Checksum);
    else if (key == "status") st = text(b.Status);
    else if (key == "size") st = number(b.SizeInMB);
    // The first bad field ends the parse, and the partly filled record is discarded.
    if (!st) return fail(st.error().What());
  }
  return b;
}

}  // namespace rigkit::backup
