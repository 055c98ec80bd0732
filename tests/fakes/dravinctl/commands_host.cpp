// Host-wide subcommands: versions, env, the secure key, root passwords,
// synchronised variables and tuning.
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>

#include "seal.h"
#include "sim.h"

namespace rigkit::testing::sim {

namespace {

// apiVersionText changes only the form of the answer: version 4 goes out as the string "V4"
// instead of the number 4.
Result<Json> ApiVersion(World& w, const Call& c) {
  int64_t v = ApiVersionOf(w, c.host);
  if (w.apiVersionText) return Json{{"version", "V" + std::to_string(v)}};
  return Json{{"version", v}};
}

Result<Json> Version(World& w, const Call& c) {
  Json j = Json::object();
  // The version of the package in use wins over the host's. Empty values are left out, so with
  // neither a version nor a commit hash the answer is an empty object.
  std::string v = c.packageVersion.empty() ? VersionOf(w, c.host) : c.packageVersion;
  if (!v.empty()) j["version"] = v;
  if (!w.commitHash.empty()) j["commitHash"] = w.commitHash;
  return j;
}

Result<Json> Env(World& w, const Call& c) {
  const HostEnv& e = ThisHost(w, c).env;
  int64_t uid = e.uid;
  int64_t gid = e.gid;
  // The world directory's owner stands for dravinctl's user unless the host
  // names one, so privilege checks pass for the test's own user by default.
  if (uid < 0 || gid < 0) {
    struct stat st {};
    // Each ID is filled on its own: a host that sets only uid keeps it and takes gid from the
    // directory. If stat fails, a negative ID goes out as it is.
    if (::stat(c.worldDir.c_str(), &st) == 0) {
      if (uid < 0) uid = st.st_uid;
      if (gid < 0) gid = st.st_gid;
    }
  }
  std::string user = e.user;
  if (user.empty()) {
    // Looked up after uid is settled, so the name belongs to the ID reported. Without a passwd
    // entry it stays empty.
    if (const passwd* pw = ::getpwuid(static_cast<uid_t>(uid))) user = pw->pw_name;
  }
  Json j;
  j["dravinctlConfig"] = c.configPath.empty() ? e.dravinctlConfig : c.configPath;
  j["defaultInstallDir"] = e.defaultInstallDir;
  j["nodeMetadataFile"] = e.nodeMetadataFile;
  j["userInfo"] = e.noUserInfo ? Json(nullptr) : Json{{"uid", uid}, {"gid", gid}};
  j["user"] = user;
  return j;
}

// Does not create a key, unlike UpsertSecureKey; a host without one gets an error.
Result<Json> PrintSecureKey(World& w, const Call& c) {
  const Host& h = ThisHost(w, c);
  if (h.secureKey.empty()) return Fail(Error("no secure key exists on this host: run upsert-secure-key"));
  return Json{{"secure", h.secureKey}};
}

Result<Json> UpsertSecureKey(World& w, const Call& c) {
  Host& h = ThisHost(w, c);
  // An existing key is returned unchanged, so the command can be repeated. Replacing it here would
  // make the passwords sealed under it unreadable.
  if (h.secureKey.empty()) {
    auto key = NewSecureKey();
    if (!key) return Fail(key.error());
    h.secureKey = Base64Encode(*key);
  }
  return Json{{"secure", h.secureKey}};
}

Result<Json> PrintSecureNodePassword(World& w, const Call& c) {
  std::string id = c.flags.Get("dravin-id");
  if (id.empty()) return Fail(Error("print-secure-node-password requires --dravin-id"));
  auto n = NodeById(w, c, id);
  if (!n) return Fail(n.error());
  // Tells a node without a stored password apart from one whose password cannot be opened, which
  // fails below.
  if (!(*n)->password) return Fail(Errorf("no root password is stored for node {}", id));
  // Re-sealed under the current key, as a fresh answer would be.
  auto plain = NodePassword(w, c.host, **n);
  if (!plain) return Fail(plain.error());
  // The host keeps its key as Base64 text, and Seal is given the decoded bytes.
  auto key = Base64Decode(ThisHost(w, c).secureKey);
  if (!key) return Fail(key.error());
  auto sealed = Seal(*plain, *key);
  if (!sealed) return Fail(sealed.error());
  return Json{{"cipherText", *sealed}};
}

Result<Json> PrintSyncVars(World& w, const Call&) { return Json{{"syncVars", w.syncVars}}; }

// Works in two ways: a key reset replaces the host's key and leaves the stored passwords alone,
// while a normal call records the given password on the selected nodes. Conflicting flags are
// refused before either begins.
Result<Json> ChangeRootPassword(World& w, const Call& c) {
  const Flags& f = c.flags;
  bool fix = f.Has("fix-secure-key") || f.Has("reset-encryption-key");
  if (f.Has("dravin-id") && f.Has("all")) {
    return Fail(Error("change-root-password argument --dravin-id may not be used with argument --all"));
  }
  if (fix && f.Has("dravin-id")) {
    return Fail(Error("change-root-password argument --fix-secure-key may not be used with argument --dravin-id"));
  }
  if (fix) {
    // A new key: every password sealed under the old one stays unreadable
    // until it is recorded again.
    auto key = NewSecureKey();
    if (!key) return Fail(key.error());
    ThisHost(w, c).secureKey = Base64Encode(*key);
    return Json::object();
  }
  if (!f.Has("secure-password")) return Fail(Error("change-root-password requires --secure-password"));
  // Opened only to prove that it can be read on this host; the plain text is not used further, and
  // the nodes store the sealed text.
  auto plain = OpenPassword(w, c.host, f.Get("secure-password"));
  if (!plain) return Fail(plain.error());
  // Nodes are collected before any is changed, so one unknown ID among several leaves all
  // passwords as they were.
  std::vector<Node*> nodes;
  Host& h = ThisHost(w, c);
  if (f.Has("all") || fix) {
    for (Node& n : h.nodes) nodes.push_back(&n);
  } else if (f.Has("dravin-id")) {
    for (const std::string& id : f.List("dravin-id")) {
      auto n = NodeById(w, c, id);
      if (!n) return Fail(n.error());
      nodes.push_back(*n);
    }
  } else {
    return Fail(Error("change-root-password must be run with --dravin-id, --all or --fix-secure-key"));
  }
  Json ids = Json::array();
  for (Node* n : nodes) {
    n->password = f.Get("secure-password");
    ids.push_back(n->dravinId);
  }
  return Json{{"dravinIds", ids}};
}

Result<Json> Optimize(World& w, const Call& c) {
  // The default of -1 only stands for an absent flag. The range check asks Has first, so an absent
  // flag passes while an explicit -1 is refused.
  auto pct = c.flags.Int("memory-percentage", -1);
  if (!pct) return Fail(pct.error());
  if (c.flags.Has("memory-percentage") && (*pct < 0 || *pct > 100)) {
    return Fail(Errorf("--memory-percentage must be between 0 and 100, got {}", *pct));
  }
  nlohmann::json settings{{"numa", !c.flags.Has("no-numa")}};
  if (c.flags.Has("memory-percentage")) settings["memoryPercentage"] = *pct;
  // Replaces the earlier settings as a whole: a run without --memory-percentage also drops a
  // percentage stored before.
  ThisHost(w, c).optimized = settings;
  return Json::object();
}

}  // namespace

// The handlers marked AlwaysReadOnly only read the world. One that starts to change it must lose
// the mark.
std::vector<Subcommand> HostSubcommands() {
  return {
      {"api-version", {}, ApiVersion, 0, AlwaysReadOnly},
      {"version", {}, Version, 0, AlwaysReadOnly},
      {"env", {}, Env, 0, AlwaysReadOnly},
      {"print-secure-key", {}, PrintSecureKey},
      {"upsert-secure-key", {}, UpsertSecureKey},
      {"print-secure-node-password", {{"dravin-id", true}}, PrintSecureNodePassword},
      {"print-sync-vars", {}, PrintSyncVars, 7},
      {"change-root-password",
       {{"dravin-id", true},
        {"all"},
        {"reset-encryption-key", false, 0, 1},
        {"fix-secure-key", false, 2},
        {"secure-password", true}},
       ChangeRootPassword},
      {"optimize", {{"no-numa"}, {"memory-percentage", true}}, Optimize},
  };
}

}  // namespace rigkit::testing::sim
