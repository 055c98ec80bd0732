// BACKUP DATABASE and RESTORE DATABASE: the statement read as the server
// reads it (the backquoted name, the storage keyword, the double-quoted
// location and the CONFIG and CREDENTIALS literals with their JSON), and
// the backup's objects written into the repository in the layout of its
// scheme, through the suite's own bucket code (the dravinctl-store tool).
//
// The CRC-32C of the checksum chain is computed with a table of its own
// (crc32c.h), so the chain is an oracle independent of the suite's validation.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "crc32c.h"
#include "sql.h"

extern char** environ;

namespace rigkit::testing::sim {

uint32_t Crc32c(std::string_view data, uint32_t crc) { return TableCrc32c(data, crc); }

// Zero-padded to eight digits, so 0x1a2b gives 00001a2b and a chain of n checksums is always 8n
// characters long.
std::string CrcHex(uint32_t crc) { return fmt::format("{:08x}", crc); }

// For database shop, partition 2 and column file 1, the file scheme gives
// shop_2.backup_columns1.tar and the others give shop.backup/shop_2_columns1.tar. A `what` that is
// none of the three tested words is taken as "columns". Backup and Restore both build their keys
// here, so a change to the layout reaches writer and reader together.
std::string BackupObjectKey(const std::string& scheme, const std::string& db, const std::string& what, int64_t p,
                            int64_t c) {
  const bool file = scheme == "file";
  if (what == "complete") return file ? "BACKUP_COMPLETE" : db + ".backup/BACKUP_COMPLETE";
  if (what == "reference") return file ? db + ".backup" : db + ".backup/" + db;
  if (what == "snapshot") return file ? fmt::format("{}_{}.backup", db, p) : fmt::format("{}.backup/{}_{}", db, db, p);
  return file ? fmt::format("{}_{}.backup_columns{}.tar", db, p, c) : fmt::format("{}.backup/{}_{}_columns{}.tar", db, db, p, c);
}

namespace {

// The store tool beside this simulator, else the one of the build: a copy
// of the simulator made for the lab's login users, who may not be able to
// enter the build tree (tests/support/dravinctl_world.cpp), carries the
// tool along.
std::string StoreToolPath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "dravinctl-store";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return DRAVINCTL_STORE_TOOL;
}

}  // namespace

// The tool gets its standard input, output and error as temporary files, not pipes, so it can
// write any amount while this process just waits for it to end.
Result<Json> RunStoreTool(const Json& request) {
  char in[] = "/tmp/dravinctl-store-in-XXXXXX";
  char out[] = "/tmp/dravinctl-store-out-XXXXXX";
  char err[] = "/tmp/dravinctl-store-err-XXXXXX";
  // mkstemp replaces the XXXXXX in each array, so from here on in, out and err hold the real paths
  // that cleanup and slurp use.
  int fds[3] = {::mkstemp(in), ::mkstemp(out), ::mkstemp(err)};
  // Nothing calls this automatically: each return after the files are made has to come after a
  // call to it. Descriptors that mkstemp could not open are negative and are skipped.
  auto cleanup = [&] {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink(in);
    ::unlink(out);
    ::unlink(err);
  };
  if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) {
    cleanup();
    return Fail(Error("dravinctl simulator: cannot make the store tool's files"));
  }
  std::string body = request.dump();
  // A short write counts as a failure too. The write leaves the file offset at the end, and the
  // child shares that offset, so it is set back to 0 before the spawn; otherwise the tool would
  // read end of file at once.
  if (::write(fds[0], body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    cleanup();
    return Fail(Error("dravinctl simulator: cannot write the store request"));
  }
  ::lseek(fds[0], 0, SEEK_SET);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[2], 2);
  // Kept in a local because argv points into its buffer, which must live until the spawn has been
  // made.
  std::string tool = StoreToolPath();
  char* argv[] = {tool.data(), nullptr};
  // Nothing of this process's environment: the store tool sees only what
  // the world names for the store.
  char* envp[] = {const_cast<char*>("HOME=/nonexistent"), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    cleanup();
    return Fail(Errorf("dravinctl simulator: cannot run {}: {}", tool, std::strerror(rc)));
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; the empty loop then waits again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Opens the file anew by its path, so reading starts at the beginning wherever the tool left the
  // shared offset. That needs the path to exist still, which is why both outputs are read before
  // cleanup.
  auto slurp = [](const char* path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  std::string stdoutText = slurp(out), stderrText = slurp(err);
  cleanup();
  // A tool ended by a signal fails the statement just as a non-zero exit does. Its error text,
  // without trailing newlines, becomes the server-style message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!stderrText.empty() && stderrText.back() == '\n') stderrText.pop_back();
    return Fail(Errorf("ERROR 1934 (HY000): backup storage failure: {}", stderrText));
  }
  // With exceptions turned off, text that is not JSON comes back as a discarded value, which the
  // next line turns into an error.
  Json j = Json::parse(stdoutText, nullptr, false);
  if (j.is_discarded()) return Fail(Error("dravinctl simulator: the store tool answered no JSON"));
  return j;
}

namespace {

std::string UtcNow() {
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions below.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A literal that must hold a JSON object: anything else fails loudly, so a
// wrong escape on the suite's side shows.
Result<std::string> JsonLiteral(const std::string& word, const std::string& body) {
  std::string text = UnquoteLiteral(body);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Errorf("dravinctl simulator: the {} literal does not decode to a JSON object: {}", word, text));
  }
  // The decoded text is returned as the statement gave it, not written out again from the parsed
  // JSON, so the store tool receives the suite's own spelling and key order.
  return text;
}

}  // namespace

// Both statements capture the database name as group 0 and so call this with `first` 1: the
// keyword is then g[1], the location g[2] and the CREDENTIALS body g[6].
Result<StorageTarget> ReadStorage(SqlContext& c, size_t first) {
  // Groups from `first`: keyword, location, CONFIG word, CONFIG body,
  // CREDENTIALS word, CREDENTIALS body.
  const auto& g = c.groups;
  StorageTarget t;
  t.location = UnquoteDoubleQuoted(g[first + 1]);
  // The captured word, not the body, tells whether the clause is there. CONFIG '' has an empty
  // body but is still present, and is refused because empty text is no JSON object.
  if (!g[first + 2].empty()) {
    auto cfg = JsonLiteral("CONFIG", g[first + 3]);
    if (!cfg) return Fail(cfg.error());
    t.config = *cfg;
  }
  if (!g[first + 4].empty()) {
    auto creds = JsonLiteral("CREDENTIALS", g[first + 5]);
    if (!creds) return Fail(creds.error());
    t.credentials = *creds;
  }
  const std::string& keyword = g[first];
  // Without a keyword the location is a path on the host, and the world's store table is not
  // consulted.
  if (keyword.empty()) {
    t.scheme = "file";
    if (t.location.empty() || t.location[0] != '/') {
      return Fail(Errorf("ERROR 1934 (HY000): backup location \"{}\" is not an absolute path", t.location));
    }
    return t;
  }
  // The bucket is the text before the first slash: lab/nightly/a gives lab. Without a slash the
  // whole location is the bucket.
  const std::string bucket = t.location.substr(0, t.location.find('/'));
  auto store = c.w.backupStores.find(bucket);
  if (store == c.w.backupStores.end()) {
    return Fail(Errorf("dravinctl simulator: the world names no store for the bucket \"{}\"", bucket));
  }
  t.scheme = store->second.kind;
  t.env = store->second.env;
  t.discard = store->second.discard;
  // AZURE and an azure store must come together. The S3 keyword passes with a store of any other
  // kind, so it serves gs as well as s3.
  if ((keyword == "AZURE") != (t.scheme == "azure")) {
    return Fail(Errorf("ERROR 1934 (HY000): the keyword {} does not reach the store of \"{}\"", keyword, bucket));
  }
  return t;
}

// An absent CONFIG or CREDENTIALS is sent as null, so both fields are in every request. When
// present, each travels as a JSON string that holds the literal's text, not as a nested object.
Json StoreRequest(const StorageTarget& t, const std::string& op) {
  Json req = {{"op", op}, {"scheme", t.scheme}, {"location", t.location}, {"env", t.env}};
  req["config"] = t.config ? Json(*t.config) : Json(nullptr);
  req["credentials"] = t.credentials ? Json(*t.credentials) : Json(nullptr);
  return req;
}

namespace {

// Repeats the line and cuts it to exactly `bytes`: "ab" with 7 gives ab, newline, ab, newline, a.
// The same arguments give the same bytes, so the checksums depend only on the names and numbers
// passed in.
std::string Filler(const std::string& what, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += what + "\n";
  out.resize(bytes);
  return out;
}

// Builds all objects in memory first and hands them to the store tool in one request. The checksum
// chain grows in the same pass: the reference, then for each partition its snapshot and, if it has
// any, its column files. The order of the chain is therefore the order of these steps.
Result<SqlResult> Backup(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  auto db = DatabaseNamed(c.w, UnquoteIdent(c.groups[0]));
  if (!db) return Fail(db.error());
  auto target = ReadStorage(c, 1);
  if (!target) return Fail(target.error());
  const std::string name = util_BaseName(target->location);
  const std::string& d = (*db)->name;
  const std::string started = UtcNow();

  Json objects = Json::array();
  auto put = [&](const std::string& key, const std::string& data) { objects.push_back({{"key", key}, {"data", data}}); };
  std::string reference = Filler(fmt::format("{} reference of {}", d, name), 300);
  put(BackupObjectKey(target->scheme, d, "reference"), reference);
  std::string chain = CrcHex(Crc32c(reference));
  for (int64_t p = 0; p < (*db)->partitions; ++p) {
    // The size grows by 7 bytes a partition, so partition 2 has 214 bytes and neighbouring
    // snapshots differ in length as well as in text.
    std::string snap = Filler(fmt::format("{} snapshot {} of {}", d, p, name), 200 + static_cast<size_t>(p) * 7);
    put(BackupObjectKey(target->scheme, d, "snapshot", p), snap);
    chain += CrcHex(Crc32c(snap));
    // Some partitions have columnstore files: p modulo 3 of them.
    std::string columns;
    for (int64_t col = 0; col < p % 3; ++col) {
      std::string data = Filler(fmt::format("{} columns {} {} of {}", d, p, col, name), 150);
      put(BackupObjectKey(target->scheme, d, "columns", p, col), data);
      columns += data;
    }
    // All column files of a partition share one checksum over their joined bytes. With 3
    // partitions the chain holds the reference, three snapshots and one entry each for partitions
    // 1 and 2: six checksums, 48 digits.
    if (!columns.empty()) chain += CrcHex(Crc32c(columns));
  }
  // Numbers are written as strings here, and Restore reads Num_Partitions back from this record.
  // The ordered JSON type keeps the fields in the order given.
  nlohmann::ordered_json complete = {
      {"Backup_Id", std::to_string(c.w.nextBackupId++)},
      {"Cluster_Name", c.w.cluster.name},
      {"Cluster_Id", c.w.cluster.id},
      {"Database_Name", d},
      {"Start_Timestamp", started},
      {"End_Timestamp", UtcNow()},
      {"Num_Partitions", std::to_string((*db)->partitions)},
      {"Backup_Path", target->location + "/"},
      {"Checksum", chain},
      {"Status", "Success"},
      {"Size", "1"},
  };
  put(BackupObjectKey(target->scheme, d, "complete"), complete.dump(2));
  c.w.backupLog.push_back({"BACKUP", d, target->scheme, target->location, target->config, target->credentials});
  // A discarding store still uses up a backup ID and gets its log entry, but the tool is not run
  // and no object is written.
  if (target->discard) return SqlResult{};
  Json req = StoreRequest(*target, "write");
  req["objects"] = objects;
  auto r = RunStoreTool(req);
  if (!r) return Fail(r.error());
  return SqlResult{};
}

// Gives /a for /a/b, but an empty string for /a and for a name without a slash. Restore relies on
// the empty result to refuse a location with nothing above it.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Reads `keys` below the target's location; a missing object is null.
Result<Json> ReadObjects(const StorageTarget& t, const std::vector<std::string>& keys) {
  // One request covers all keys. An answer without "objects" becomes an empty object, so each key
  // then counts as missing.
  Json req = StoreRequest(t, "read");
  req["keys"] = keys;
  auto r = RunStoreTool(req);
  if (!r) return Fail(r.error());
  return r->value("objects", Json::object());
}

// RESTORE names one database's backup inside a backup, "<backup>/<db>.backup":
// the objects are read from the backup's own location, under the names the
// database had when it was backed up.
Result<SqlResult> Restore(SqlContext& c) {
  // For the location /backups/nightly/shop.backup the base name is shop.backup, the database is
  // shop and the objects are read from /backups/nightly. The statement's own name is what the new
  // database is called, and it may differ from shop.
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  const std::string restored = UnquoteIdent(c.groups[0]);
  auto target = ReadStorage(c, 1);
  if (!target) return Fail(target.error());
  for (const Database& d : c.w.cluster.databases) {
    if (d.name == restored) {
      return Fail(Errorf("ERROR 1007 (HY000): Can't create database '{}'; database exists", restored));
    }
  }
  std::string location = target->location;
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  const std::string base = util_BaseName(location);
  constexpr std::string_view kSuffix = ".backup";
  // A base name of just .backup would leave an empty database name, so it is refused too.
  if (!base.ends_with(kSuffix) || base.size() == kSuffix.size() || parentOf(location).empty()) {
    return Fail(Errorf("ERROR 1934 (HY000): \"{}\" names no database backup", target->location));
  }
  const std::string db = base.substr(0, base.size() - kSuffix.size());
  c.w.backupLog.push_back({"RESTORE", restored, target->scheme, target->location, target->config, target->credentials});
  if (target->discard) {
    return Fail(Errorf("ERROR 1934 (HY000): backup storage failure: nothing is kept at \"{}\"", target->location));
  }
  // The copy keeps scheme, environment and credentials and only moves the location up one level.
  // Error messages go on using target, which holds the location as the statement gave it.
  StorageTarget backup = *target;
  backup.location = parentOf(location);

  const std::string completeKey = BackupObjectKey(backup.scheme, db, "complete");
  auto complete = ReadObjects(backup, {completeKey});
  if (!complete) return Fail(complete.error());
  // Indexing with a key that is not there inserts null, so a key the tool left out and one it
  // answered with null both fail the string test.
  const Json& doc = (*complete)[completeKey];
  if (!doc.is_string()) {
    return Fail(Errorf("ERROR 1934 (HY000): the backup at \"{}\" is not complete: {} does not exist", target->location,
                       completeKey));
  }
  Json record = Json::parse(doc.get<std::string>(), nullptr, false);
  // Stays -1 unless the record is an object with a whole number or a string in the field, and a
  // negative count is refused below.
  int64_t partitions = -1;
  if (record.is_object() && record.contains("Num_Partitions")) {
    const Json& n = record["Num_Partitions"];
    if (n.is_number_integer()) partitions = n.get<int64_t>();
    if (n.is_string()) partitions = std::strtoll(n.get<std::string>().c_str(), nullptr, 10);
  }
  if (partitions < 0) {
    return Fail(Errorf("ERROR 1934 (HY000): the backup at \"{}\" has an unreadable {}", target->location, completeKey));
  }
  // The reference and every snapshot must be there; columnstore files are
  // restored as far as they go.
  std::vector<std::string> keys = {BackupObjectKey(backup.scheme, db, "reference")};
  // Two partitions make three keys: the reference and snapshots 0 and 1.
  for (int64_t p = 0; p < partitions; ++p) keys.push_back(BackupObjectKey(backup.scheme, db, "snapshot", p));
  auto objects = ReadObjects(backup, keys);
  if (!objects) return Fail(objects.error());
  for (const auto& k : keys) {
    if (!(*objects)[k].is_string()) {
      return Fail(Errorf("ERROR 1934 (HY000): the backup at \"{}\" is missing {}", target->location, k));
    }
  }
  // Only the name and partition count come from the backup; the other fields keep the defaults of
  // Database. The push can move the database list in memory, so no pointer from DatabaseNamed may
  // be used after it.
  Database d;
  d.name = restored;
  d.partitions = partitions;
  c.w.cluster.databases.push_back(d);
  return SqlResult{};
}

}  // namespace

std::string UnquoteDoubleQuoted(const std::string& body) { return UnquoteQuoted(body, '"'); }

// Trailing slashes are dropped first, so /a/b/ gives b. A path of only slashes gives an empty
// string.
std::string util_BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<Statement> BackupStatements() {
  // Adds six groups after the database name, in the order ReadStorage expects. A new capturing
  // group here would shift its indexes, which is why the optional wrappers are non-capturing.
  const std::string storage = std::string(R"((?: (S3|AZURE))? )") + kDoubleQuotedRe + "(?: (CONFIG) " + kLiteralRe +
                              ")?(?: (CREDENTIALS) " + kLiteralRe + ")?";
  return {
      {"", std::string("BACKUP DATABASE ") + kIdentRe + " TO" + storage, Backup},
      {"", std::string("RESTORE DATABASE ") + kIdentRe + " FROM" + storage, Restore},
  };
}

}  // namespace rigkit::testing::sim
