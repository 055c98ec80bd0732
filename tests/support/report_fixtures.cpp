#include "support/report_fixtures.h"

#include "report/schema/report_writer.h"
#include "report/schema/unpack.h"
#include "util/path.h"

namespace rigkit::testing {

nlohmann::ordered_json NodesData(const std::vector<NodeSpec>& nodes) {
  report::collectors::NodesOutput out;
  for (const auto& n : nodes) {
    report::collectors::Node node;
    node.DravinID = n.id;
    if (n.err.empty()) {
      dravinctl::outputv1::DescribeNode d;
      d.DravinID = n.id;
      d.Role = n.role;
      d.Port = n.port;
      d.ProcessState = dravin::process_state::ProcessState::Running;
      d.AvailabilityGroup = n.group;
      d.Version = "8.5.12";
      d.Datadir = "/var/lib/dravin/" + std::to_string(n.port) + "/data";
      node.Props = d;
    } else {
      node.Err = n.err;
    }
    out.push_back(std::move(node));
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& n : out) j.push_back(n);
  return j;
}

nlohmann::ordered_json DravinctlInfoData(const std::string& binaryPath) {
  report::collectors::DravinctlInfo info;
  report::collectors::PathStat bin;
  bin.Path = binaryPath;
  if (binaryPath.empty()) {
    bin.Err = "stat : no such file or directory";
    info.EnvErr = "exec: \"dravinctl\": executable file not found in $PATH";
    info.Config = report::collectors::PathStat{"", "stat : no such file or directory", 0, "", 0, "", ""};
  } else {
    bin.User = "root";
    bin.Group = "root";
    bin.Perm = "0755";
    dravinctl::outputv1::Env env;
    env.DravinctlConfig = "/etc/dravin/dravinctl.hcl";
    env.DefaultInstallDir = "/var/lib/dravin";
    env.NodeMetadataFile = "/var/lib/dravin/nodes.hcl";
    env.Userinfo = util::UserInfo{0, 0};
    env.User = "root";
    info.Env = env;
    info.Config = report::collectors::PathStat{env.DravinctlConfig, "", 0, "root", 0, "root", "0644"};
    info.NodeMetadataFile = report::collectors::PathStat{env.NodeMetadataFile, "", 0, "root", 0, "root", "0644"};
    info.LockFile = report::collectors::PathStat{env.NodeMetadataFile + ".lock", "", 0, "root", 0, "root", "0644"};
  }
  info.Binary = bin;
  return info;
}

ReportBuilder& ReportBuilder::Host(const std::string& host) {
  hosts[host];
  return *this;
}

ReportBuilder& ReportBuilder::Collector(const std::string& host, const std::string& id, StoredCollector c) {
  hosts[host][id] = std::move(c);
  return *this;
}

ReportBuilder& ReportBuilder::Data(const std::string& host, const std::string& id, nlohmann::ordered_json data) {
  hosts[host][id].data = std::move(data);
  return *this;
}

ReportBuilder& ReportBuilder::File(const std::string& host, const std::string& id, const std::string& path,
                                   std::optional<std::string> body, const std::string& err) {
  hosts[host][id].files.push_back({path, std::move(body), err, ""});
  return *this;
}

ReportBuilder& ReportBuilder::Error(const std::string& host, const std::string& id, const std::string& text) {
  hosts[host][id].error = text;
  return *this;
}

ReportBuilder& ReportBuilder::Nodes(const std::string& host, const std::vector<NodeSpec>& nodes) {
  return Data(host, "nodes", NodesData(nodes));
}

ReportBuilder& ReportBuilder::Proc(const std::string& host, const std::string& name, const std::string& body) {
  return File(host, "proc", name, body);
}

ReportBuilder& ReportBuilder::Hugepage(const std::string& host, const std::string& name, const std::string& body) {
  return File(host, "transparentHugepage", name, body);
}

ReportBuilder& ReportBuilder::Stdout(const std::string& host, const std::string& id, const std::string& text) {
  return File(host, id, id + "_stdout", text);
}

std::string CpuInfoText(const std::vector<std::string>& models, const std::string& flags) {
  std::string out;
  for (std::size_t i = 0; i < models.size(); ++i) {
    out += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: " +
           models[i] + "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i) + "\nflags\t\t: " + flags + "\n\n";
  }
  return out;
}

std::string ProcVersionText(const std::string& release) {
  return "Linux version " + release + " (builder@build-host) (gcc (GCC) 12.2.0) #1 SMP PREEMPT_DYNAMIC\n";
}

std::string MemInfoText(std::uint64_t memTotalKB, std::optional<std::string> commitLimit) {
  std::string out = "MemTotal:       " + std::to_string(memTotalKB) + " kB\nMemFree:         1024000 kB\n";
  out += "MemAvailable:    2048000 kB\nSwapTotal:             0 kB\n";
  if (commitLimit) out += "CommitLimit:    " + *commitLimit + "\n";
  return out + "Committed_AS:    4096000 kB\n";
}

std::string HugepageText(const std::string& selected) {
  std::string out;
  for (const char* option : {"always", "madvise", "never"}) {
    if (!out.empty()) out += " ";
    out += option == selected ? "[" + selected + "]" : std::string(option);
  }
  return out + "\n";
}

ReportBuilder& ReportBuilder::Remove(const std::string& host, const std::string& id) {
  hosts[host].erase(id);
  return *this;
}

ReportBuilder& ReportBuilder::RemoveHost(const std::string& host) {
  hosts.erase(host);
  return *this;
}

Status ReportBuilder::WriteArchive(util::FileSystem& fs, const std::string& path, const std::string& name) const {
  if (auto s = fs.MkdirAll(util::DirName(path), 0755); !s) return s;
  auto out = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return Fail(out.error());
  auto w = report::schema::ReportWriter::Create(**out, name, "dravin-report collect-local", std::chrono::system_clock::now(),
                                                "1.4.4");
  if (!w) return Fail(w.error());
  for (const auto& [host, collectors] : hosts) {
    for (const auto& [id, c] : collectors) {
      report::schema::CollectorOutput output;
      output.Data = c.data;
      for (const auto& f : c.files) {
        std::shared_ptr<util::File> body;
        if (f.body) body = report::schema::NewBytesBody(f.path, *f.body);
        rigkit::Error err(f.err);
        output.AddReaderWithSource(f.sourcePath, f.path, body, f.err.empty() ? nullptr : &err);
      }
      rigkit::Error collectionError(c.error);
      if (auto s = (*w)->WriteCollector(host, id, &output, c.error.empty() ? nullptr : &collectionError); !s) return s;
    }
  }
  if (auto s = (*w)->Close(); !s) return s;
  return (*out)->Close();
}

Result<std::string> ReportBuilder::Unpack(util::FileSystem& fs, const std::string& dir) const {
  std::string archive = util::CleanPath(dir) + ".tar.gz";
  if (auto s = WriteArchive(fs, archive); !s) return Fail(s.error());
  if (auto s = fs.MkdirAll(dir, 0755); !s) return Fail(s.error());
  if (auto s = report::schema::UnpackReport(fs, archive, dir); !s) return Fail(s.error());
  return dir;
}

ReportBuilder FiveHostReport() {
  using dravin::role::Role;
  ReportBuilder r;
  const std::string bin = "/usr/bin/dravinctl";
  for (const char* h : {"host-a", "host-b", "host-c"}) r.Data(h, "dravinctlInfo", DravinctlInfoData(bin));
  r.Nodes("host-a", {{kMasterID, Role::Master, 3306, 0}, {kLeafA1ID, Role::Leaf, 3307, 1}});
  r.Nodes("host-b", {{kChildAggID, Role::Aggregator, 3306, 0},
                     {kLeafB1ID, Role::Leaf, 3307, 1},
                     {kLeafB2ID, Role::Leaf, 3308, 2}});
  r.Nodes("host-c", {{kLeafC1ID, Role::Leaf, 3306, 2}, {kLeafC2ID, Role::Leaf, 3307, 2}});
  r.Data("host-d", "dravinctlInfo", DravinctlInfoData(""));
  r.Error("host-d", "nodes", "exec: \"dravinctl\": executable file not found in $PATH");
  r.File("host-e", "collectionErrors", "error",
         std::string("dial tcp 127.0.0.250:22: connect: connection refused\nfailed to connect to host host-e"));
  return r;
}

}  // namespace rigkit::testing
