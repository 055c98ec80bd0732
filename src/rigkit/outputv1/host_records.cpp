/*
 * Copies host data out of the registry's system types into plain records, then renders one host or
 * the list as JSON or a table. The From functions fill the records, and the Format methods only
 * read them. Optional values are treated differently by format: JSON mostly leaves an unset key
 * out, while the tables keep the column or row and show a blank. Format::Quiet is refused by both
 * records; the list has its own Quiet flag instead.
 */
#include "rigkit/outputv1/host_records.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "io/output/json.h"
#include "io/output/table.h"

namespace rigkit::outputv1 {

namespace out = io::output;

namespace {

// Writes only what is set, in this order: a host alone gives just the "host" key, and port 0 is
// dropped because it means no port was given.
nlohmann::ordered_json credentialsJSON(const Credentials& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (c.Port != 0) j["port"] = c.Port;
  if (!c.Username.empty()) j["username"] = c.Username;
  if (!c.Host.empty()) j["host"] = c.Host;
  if (!c.IdentityFile.empty()) j["identityFile"] = c.IdentityFile;
  return j;
}

const char* yesNo(bool b) { return b ? "Yes" : "No"; }

}  // namespace

// With username "admin", host "db1" and port 2222 this gives "admin@db1:2222"; without username
// and port it is just "db1".
std::string Credentials::GetSSHConnectionString() const {
  std::string s;
  if (!Username.empty()) s += Username + "@";
  s += Host;
  if (Port != 0) s += fmt::format(":{}", Port);
  return s;
}

Credentials Credentials::From(const system::Credentials& c) {
  return Credentials{.Port = c.Port, .Username = c.Username, .Host = c.Host, .IdentityFile = c.IdentityFile};
}

Host Host::From(const system::Host& h) {
  Host out{.Hostname = h.Hostname(), .Localhost = h.IsLocal(), .SSH = std::nullopt};
  // A host without credentials keeps SSH as nullopt, which the output tells apart from credentials
  // whose fields are empty.
  if (auto c = h.GetCredentials()) out.SSH = Credentials::From(*c);
  return out;
}

Result<std::string> ListHosts::Format(out::Format format) const {
  switch (format) {
    case out::Format::JSON: {
      nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
      for (const auto& h : Hosts) {
        nlohmann::ordered_json j;
        j["host"] = h.Hostname;
        j["localhost"] = h.Localhost;
        // No "ssh" key at all for a host without credentials, instead of an empty object.
        if (h.SSH) j["ssh"] = credentialsJSON(*h.SSH);
        hosts.push_back(std::move(j));
      }
      nlohmann::ordered_json j;
      j["hosts"] = std::move(hosts);
      return out::MarshalJSON(j);
    }
    case out::Format::Human: {
      // Quiet matters for human text only, as the JSON branch does not look at it. It is tested
      // before the empty check, so a quiet empty list prints nothing instead of the message.
      if (Quiet) {
        std::string s;
        for (const auto& h : Hosts) s += h.Hostname + "\n";
        return s;
      }
      if (Hosts.empty()) return std::string("No hosts registered\n");
      out::TableFormatter t;
      t.SetHeader({"Host", "Local Host", "SSH address", "Identity File"});
      for (const auto& h : Hosts) {
        t.Append({h.Hostname, yesNo(h.Localhost), h.SSH ? h.SSH->GetSSHConnectionString() : "",
                  h.SSH ? h.SSH->IdentityFile : ""});
      }
      return t.Format(format);
    }
    default:
      return Fail(out::ErrUnsupportedFormat);
  }
}

Result<std::string> DescribeHost::Format(out::Format format) const {
  switch (format) {
    case out::Format::JSON: {
      nlohmann::ordered_json j;
      j["host"] = Hostname;
      j["localhost"] = Localhost;
      if (SSH) j["ssh"] = credentialsJSON(*SSH);
      // From here on an empty string means not set, and its key is left out; "host" and
      // "localhost" above are written in any case.
      if (!DravinctlPath.empty()) j["dravinctlPath"] = DravinctlPath;
      if (!DravinctlConfigPath.empty()) j["dravinctlConfigPath"] = DravinctlConfigPath;
      if (!TarInstallDir.empty()) j["tarInstallDir"] = TarInstallDir;
      if (!TarInstallState.empty()) j["tarInstallState"] = TarInstallState;
      return out::MarshalJSON(j);
    }
    case out::Format::Human: {
      // A table without a header, one property per row; rows with no value stay, so its shape is
      // the same for each host.
      out::TableFormatter t;
      t.Append({"Host", Hostname});
      t.Append({"Local Host", yesNo(Localhost)});
      t.Append({"SSH Address", SSH ? SSH->GetSSHConnectionString() : ""});
      t.Append({"Identity File", SSH ? SSH->IdentityFile : ""});
      t.Append({"Dravinctl Path", DravinctlPath});
      t.Append({"Dravinctl Config Path", DravinctlConfigPath});
      t.Append({"Tar Install Directory", TarInstallDir});
      t.Append({"Tar Install State", TarInstallState});
      return t.Format(format);
    }
    default:
      return Fail(out::ErrUnsupportedFormat);
  }
}

}  // namespace rigkit::outputv1
