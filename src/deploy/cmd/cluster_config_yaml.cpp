// The YAML form of the cluster file. Each record is described once by a
// table of its keys; the strict reader and the writer both walk that table.
//
// The reader walks every pair of a mapping in order rather than looking keys
// up: the YAML library keeps both pairs of a key given twice and a lookup
// would find the first, while the later one must win.
#include <yaml-cpp/yaml.h>

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "deploy/cmd/cluster_config.h"
#include "dravin/role/role_yaml.h"

namespace rigkit::deploy::cmd {

namespace {

using dravin::role::Role;

// yaml-cpp counts lines from 0, while messages count from 1.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF). YAML text is Unicode: the writer would replace other bytes,
// so the file would no longer say what the record holds.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The high bits of the first byte give the sequence length, and its low bits start the code
    // point. For C3 A9: len is 2, cp starts at 3, and the second byte makes it (3 << 6) | 0x29 =
    // 0xE9.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text must fail here, before the loop reads past the
    // last byte.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each length, indexed by len; entries 0 and 1 are only
    // fillers, as one-byte characters never get here. C0 AF decodes to 0x2F, below kMin[2] = 0x80,
    // and is refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a surrogate.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Raised by the writer for a text it cannot write faithfully; caught where
// the record's writing starts.
struct Unwritable {
  // The key whose value failed. The encoders return nothing, so the exception carries it up
  // through the nested records to the message.
  std::string key;
};

Error at(const YAML::Node& n, std::string_view message) { return Errorf("line {}: {}", lineOf(n), message); }

// ---- values -----------------------------------------------------------------
// A null value (the key with nothing after it, "~" or "null") resets the
// field to its zero value, as it would be with the key absent.

Status decodeValue(const YAML::Node& n, std::string_view key, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!n.IsScalar()) return Fail(at(n, fmt::format("the value of {:?} must be a text", key)));
  if (!validUTF8(n.Scalar())) return Fail(at(n, fmt::format("the value of {:?} is not UTF-8 text", key)));
  // The scalar's source text is taken as it stands, so an unquoted version such as 6.70 keeps its
  // last zero instead of passing through a number.
  out = n.Scalar();
  return Ok();
}

Status decodeValue(const YAML::Node& n, std::string_view key, bool& out) {
  if (n.IsNull()) {
    out = false;
    return Ok();
  }
  // Decoded into a local first, so that a value that fails leaves the field untouched. yaml-cpp
  // also takes yes/no and on/off as booleans.
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) {
    return Fail(at(n, fmt::format("the value of {:?} must be true or false", key)));
  }
  out = v;
  return Ok();
}

Status decodeValue(const YAML::Node& n, std::string_view key, std::int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return Ok();
  }
  std::int64_t v = 0;
  // The whole scalar must be a number: 3306x and 3.5 are both refused. No range is checked here,
  // so a negative port or percentage decodes like any other integer.
  if (!n.IsScalar() || !YAML::convert<std::int64_t>::decode(n, v)) {
    return Fail(at(n, fmt::format("the value of {:?} must be an integer", key)));
  }
  out = v;
  return Ok();
}

Status decodeValue(const YAML::Node& n, std::string_view key, Role& out) {
  if (n.IsNull()) {
    out = Role::Unspecified;
    return Ok();
  }
  if (!n.IsScalar()) return Fail(at(n, fmt::format("the value of {:?} must be a text", key)));
  // The role parser decides which names are valid; only the line is put before its message.
  if (auto st = dravin::role::UnmarshalYAML(n, out); !st) return Fail(at(n, st.error().What()));
  return Ok();
}

// Declared ahead of the templates below, which call them for their element types. Ordinary lookup
// in a template sees only earlier declarations, and argument-dependent lookup does not reach into
// an unnamed namespace, so without these lines the calls would not compile.
Status decodeValue(const YAML::Node& n, std::string_view key, OptimizeArgs& out);
Status decodeValue(const YAML::Node& n, std::string_view key, NodeArgs& out);
Status decodeValue(const YAML::Node& n, std::string_view key, Node& out);
Status decodeValue(const YAML::Node& n, std::string_view key, SSH& out);
Status decodeValue(const YAML::Node& n, std::string_view key, Host& out);

// Keeps absent and empty apart: a password key with nothing after it is null and resets the
// optional, while a quoted empty text goes on to the text overload and leaves a present, empty
// password.
template <class T>
Status decodeValue(const YAML::Node& n, std::string_view key, std::optional<T>& out) {
  if (n.IsNull()) {
    out.reset();
    return Ok();
  }
  // Starts from the earlier value so that a record given twice is merged. If optimize_config first
  // holds memory_percentage 80 and is given again with only no_numa true, the result holds both;
  // starting from T{} would lose the 80.
  T v = out.value_or(T{});
  if (auto st = decodeValue(n, key, v); !st) return st;
  out = std::move(v);
  return Ok();
}

// A list given again replaces the earlier one.
template <class T>
Status decodeValue(const YAML::Node& n, std::string_view key, std::vector<T>& out) {
  if (n.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!n.IsSequence()) return Fail(at(n, fmt::format("the value of {:?} must be a list", key)));
  // Items gather in a fresh list that replaces the field only once every item has decoded, so a
  // bad item leaves the earlier list in place. A null item becomes a record of zero values and
  // still counts as an item.
  std::vector<T> items;
  items.reserve(n.size());
  for (const auto& item : n) {
    T v{};
    if (auto st = decodeValue(item, key, v); !st) return st;
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return Ok();
}

// These overloads decide which keys Write::IfNotZero leaves out. OptimizeArgs, Node and Host need
// none of their own, because the records hold them only inside an optional or a vector, and the
// overloads for those look no deeper.
bool isZero(const std::string& v) { return v.empty(); }
bool isZero(bool v) { return !v; }
bool isZero(std::int64_t v) { return v == 0; }
bool isZero(const Role& v) { return v == Role::Unspecified; }
template <class T>
bool isZero(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool isZero(const std::vector<T>& v) {
  return v.empty();
}
bool isZero(const NodeArgs& v);
bool isZero(const SSH& v);

void encodeValue(YAML::Emitter& e, std::string_view key, const std::string& v) {
  if (!validUTF8(v)) throw Unwritable{std::string(key)};
  // The writer would leave a control character or a line or paragraph
  // separator bare, and a reader would take it for layout (a trailing
  // carriage return becomes part of the line end): such texts are written
  // double-quoted, where every one of them is escaped.
  const bool plainASCII = std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
  // The manipulator holds for the next value only, so it must directly precede the text. Non-ASCII
  // letters take this path as well as control characters, since their UTF-8 bytes are 0x80 or
  // above.
  if (!plainASCII) e << YAML::DoubleQuoted;
  e << v;
}
void encodeValue(YAML::Emitter& e, std::string_view, bool v) { e << v; }
void encodeValue(YAML::Emitter& e, std::string_view, std::int64_t v) { e << v; }
void encodeValue(YAML::Emitter& e, std::string_view, const Role& v) { e << dravin::role::MarshalYAML(v); }
void encodeValue(YAML::Emitter& e, std::string_view, const OptimizeArgs& v);
void encodeValue(YAML::Emitter& e, std::string_view, const NodeArgs& v);
void encodeValue(YAML::Emitter& e, std::string_view, const Node& v);
void encodeValue(YAML::Emitter& e, std::string_view, const SSH& v);
void encodeValue(YAML::Emitter& e, std::string_view, const Host& v);

// A given optional is written even when its value is empty: a present empty
// password is still a password, and a present optimize_config turns the
// optimisation on.
template <class T>
void encodeValue(YAML::Emitter& e, std::string_view key, const std::optional<T>& v) {
  // The optional must hold a value. encodeRecord ensures this by skipping an IfNotZero field whose
  // zero test, here absence, is true; an optional field marked Write::Always would break it.
  encodeValue(e, key, *v);
}

template <class T>
void encodeValue(YAML::Emitter& e, std::string_view key, const std::vector<T>& v) {
  // Flow style writes the empty list as []. Only `hosts` can arrive here empty, because `nodes` is
  // skipped when it has no items.
  if (v.empty()) e << YAML::Flow;
  e << YAML::BeginSeq;
  for (const auto& item : v) encodeValue(e, key, item);
  e << YAML::EndSeq;
}

// ---- records ------------------------------------------------------------------

enum class Write { IfNotZero, Always, Never };

// One key of record R. The closures hide the member's type, so that fields of different types fit
// in one table and the reader and writer can walk it without knowing them.
template <class R>
struct Field {
  // A view, so the key text must outlive the table; the tables below pass string literals.
  std::string_view key;
  std::function<Status(const YAML::Node&, R&)> decode;
  std::function<bool(const R&)> zero;
  std::function<void(YAML::Emitter&, const R&)> encode;
  // Concerns writing only. The reader never looks at it, so a key marked Never is still accepted
  // in a file.
  Write write = Write::IfNotZero;
};

// Builds the table row for one member. The member's type picks the decodeValue, isZero and
// encodeValue overloads at compile time: field("port", &NodeArgs::Port) gets the integer ones. A
// member of a new type therefore needs all three before it can be listed.
template <class R, class T>
Field<R> field(std::string_view key, T R::*member, Write write = Write::IfNotZero) {
  return Field<R>{
      key,
      [key, member](const YAML::Node& n, R& r) { return decodeValue(n, key, r.*member); },
      [member](const R& r) { return isZero(r.*member); },
      [key, member](YAML::Emitter& e, const R& r) { encodeValue(e, key, r.*member); },
      write,
  };
}

// The order of `fields` is the order of keys in the written file; reading does not depend on it.
template <class R>
struct Record {
  std::string_view name;  // for messages
  std::vector<Field<R>> fields;
};

// A mapping given again is decoded over the earlier value, field by field.
template <class R>
Status decodeRecord(const YAML::Node& n, const Record<R>& rec, R& out) {
  if (n.IsNull()) {
    // An empty document is a null node as well, so an empty cluster file decodes without an error
    // to a record of zero values. A later null also wipes what an earlier mapping under the same
    // key had set.
    out = R{};
    return Ok();
  }
  if (!n.IsMap()) return Fail(at(n, fmt::format("{} must be a mapping", rec.name)));
  for (const auto& pair : n) {
    const YAML::Node& k = pair.first;
    if (!k.IsScalar()) return Fail(at(k, fmt::format("a key of {} must be a plain text", rec.name)));
    const std::string& key = k.Scalar();
    const Field<R>* f = nullptr;
    for (const auto& candidate : rec.fields) {
      if (candidate.key == key) {
        f = &candidate;
        break;
      }
    }
    if (f == nullptr) return Fail(at(k, fmt::format("unknown key {:?} in {}", key, rec.name)));
    // A failure stops at once, with the keys before it already stored in `out`. The caller must
    // then drop the record, as UnmarshalClusterConfig does by returning only the error.
    if (auto st = f->decode(pair.second, out); !st) return st;
  }
  return Ok();
}

// Decides whether a nested record such as `ssh` or `config` is written at all. Never fields are
// passed over, because a record with nothing else set would otherwise be written as an empty
// mapping.
template <class R>
bool recordIsZero(const Record<R>& rec, const R& r) {
  for (const auto& f : rec.fields) {
    if (f.write != Write::Never && !f.zero(r)) return false;
  }
  return true;
}

// The mapping is opened and closed even when no field is written, so a list item made only of zero
// values is still an item and the number of hosts and nodes is kept. A node with role Leaf and
// port 3307 yields just `role` and `config`, the latter holding just `port`.
template <class R>
void encodeRecord(YAML::Emitter& e, const Record<R>& rec, const R& r) {
  e << YAML::BeginMap;
  for (const auto& f : rec.fields) {
    if (f.write == Write::Never) continue;
    if (f.write == Write::IfNotZero && f.zero(r)) continue;
    e << YAML::Key << std::string(f.key) << YAML::Value;
    f.encode(e, r);
  }
  e << YAML::EndMap;
}

// Built on first use and kept for the life of the program. A function-local static also avoids
// depending on the order in which globals are initialised.
const Record<OptimizeArgs>& optimizeArgsRecord() {
  static const Record<OptimizeArgs> r{"optimize_config",
                                      {
                                          field("memory_percentage", &OptimizeArgs::MemoryPercent),
                                          field("no_numa", &OptimizeArgs::NoNuma),
                                      }};
  return r;
}

const Record<NodeArgs>& nodeArgsRecord() {
  static const Record<NodeArgs> r{"a node's config",
                                  {
                                      field("auditlogsdir", &NodeArgs::AuditlogsDir),
                                      field("baseinstalldir", &NodeArgs::BaseInstallDir),
                                      field("configpath", &NodeArgs::ConfigPath),
                                      field("datadir", &NodeArgs::DataDir),
                                      field("disable_auto_restart", &NodeArgs::DisableAutoRestart),
                                      field("password", &NodeArgs::Password),
                                      field("plancachedir", &NodeArgs::PlancacheDir),
                                      field("port", &NodeArgs::Port),
                                      field("tracelogsdir", &NodeArgs::TracelogsDir),
                                      field("bind_address", &NodeArgs::BindAddress),
                                  }};
  return r;
}

// A member without a row, as DravinID, is unknown to both directions: reading leaves it at its
// default and writing drops it.
const Record<Node>& nodeRecord() {
  static const Record<Node> r{"a node",
                              {
                                  field("register", &Node::Register),
                                  field("role", &Node::Role),
                                  field("availability_group", &Node::AvailabilityGroup, Write::Never),
                                  field("no_start", &Node::NoStart),
                                  field("config", &Node::Config),
                              }};
  return r;
}

const Record<SSH>& sshRecord() {
  static const Record<SSH> r{"a host's ssh",
                             {
                                 field("user", &SSH::User),
                                 field("host", &SSH::Host),
                                 field("port", &SSH::Port),
                                 field("private_key", &SSH::PrivateKey),
                             }};
  return r;
}

// When a host's key is repeated, the two nested members behave differently: `ssh` is merged field
// by field, `nodes` is replaced as a whole.
const Record<Host>& hostRecord() {
  static const Record<Host> r{"a host",
                              {
                                  field("hostname", &Host::Hostname),
                                  field("localhost", &Host::Localhost),
                                  field("dravinctl_path", &Host::DravinctlPath),
                                  field("dravinctl_config_path", &Host::DravinctlConfigPath),
                                  field("tar_install_dir", &Host::TarInstallDir),
                                  field("tar_install_state", &Host::TarInstallState),
                                  field("ssh", &Host::Ssh),
                                  field("nodes", &Host::Nodes),
                              }};
  return r;
}

// The root of the recursion: the rows for `hosts`, `nodes` and `config` lead through the vector
// and record overloads down to the single values.
const Record<ClusterConfig>& clusterConfigRecord() {
  static const Record<ClusterConfig> r{"the cluster file",
                                       {
                                           field("high_availability", &ClusterConfig::HighAvailability),
                                           field("optimize", &ClusterConfig::Optimize),
                                           field("optimize_config", &ClusterConfig::OptimizeOptions),
                                           field("dravin_server_version", &ClusterConfig::DravinServerVersion),
                                           field("dravin_server_file_path", &ClusterConfig::DravinServerFilePath),
                                           field("skip_install", &ClusterConfig::SkipInstall),
                                           field("package_type", &ClusterConfig::ForcePackageType),
                                           field("root_password", &ClusterConfig::RootPassword),
                                           field("hosts", &ClusterConfig::Hosts, Write::Always),
                                       }};
  return r;
}

// These overloads tie each record type to its table. The key goes unused because decodeRecord
// names the record in its messages instead.
Status decodeValue(const YAML::Node& n, std::string_view, OptimizeArgs& out) {
  return decodeRecord(n, optimizeArgsRecord(), out);
}
Status decodeValue(const YAML::Node& n, std::string_view, NodeArgs& out) {
  return decodeRecord(n, nodeArgsRecord(), out);
}
Status decodeValue(const YAML::Node& n, std::string_view, Node& out) { return decodeRecord(n, nodeRecord(), out); }
Status decodeValue(const YAML::Node& n, std::string_view, SSH& out) { return decodeRecord(n, sshRecord(), out); }
Status decodeValue(const YAML::Node& n, std::string_view, Host& out) { return decodeRecord(n, hostRecord(), out); }

bool isZero(const NodeArgs& v) { return recordIsZero(nodeArgsRecord(), v); }
bool isZero(const SSH& v) { return recordIsZero(sshRecord(), v); }

void encodeValue(YAML::Emitter& e, std::string_view, const OptimizeArgs& v) { encodeRecord(e, optimizeArgsRecord(), v); }
void encodeValue(YAML::Emitter& e, std::string_view, const NodeArgs& v) { encodeRecord(e, nodeArgsRecord(), v); }
void encodeValue(YAML::Emitter& e, std::string_view, const Node& v) { encodeRecord(e, nodeRecord(), v); }
void encodeValue(YAML::Emitter& e, std::string_view, const SSH& v) { encodeRecord(e, sshRecord(), v); }
void encodeValue(YAML::Emitter& e, std::string_view, const Host& v) { encodeRecord(e, hostRecord(), v); }

Error unmarshalError(const Error& cause) { return Wrap(cause, "cannot unmarshal data"); }

}  // namespace

Result<ClusterConfig> UnmarshalClusterConfig(std::string_view text) {
  ClusterConfig out;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (auto st = decodeRecord(doc, clusterConfigRecord(), out); !st) return Fail(unmarshalError(st.error()));
  } catch (const YAML::Exception& e) {
    // This handler must come before the std::exception one, which would catch YAML errors too. The
    // message uses msg, since what() already carries a position, and adds 1 because marks count
    // from 0.
    return Fail(unmarshalError(Errorf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)));
  } catch (const std::exception& e) {
    return Fail(unmarshalError(Error(e.what())));
  }
  return out;
}

Result<std::string> MarshalClusterConfig(const ClusterConfig& config) {
  try {
    YAML::Emitter e;
    e.SetIndent(2);
    encodeRecord(e, clusterConfigRecord(), config);
    // The emitter does not throw on misuse but records an error and stops writing, so the output
    // counts only after this check.
    if (!e.good()) return Fail(Errorf("cannot marshal the cluster file: {}", e.GetLastError()));
    // The emitter ends without a line break, so one is added to close the last line.
    return std::string(e.c_str(), e.size()) + "\n";
  } catch (const Unwritable& u) {
    // Unwritable is not a std::exception, so the handler below would not catch it.
    return Fail(Errorf("cannot marshal the cluster file: the value of {:?} is not UTF-8 text", u.key));
  } catch (const std::exception& e) {
    return Fail(Errorf("cannot marshal the cluster file: {}", e.what()));
  }
}

}  // namespace rigkit::deploy::cmd
