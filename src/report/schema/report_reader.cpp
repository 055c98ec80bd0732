#include "report/schema/report_reader.h"

#include <algorithm>
#include <sstream>

#include <fmt/core.h>

#include "report/collectors/nodes.h"
#include "util/path.h"
#include "util/text.h"

namespace rigkit::report::schema {
namespace {

// The path cleaned, or nullopt when it lies outside `dir` (which is clean).
std::optional<std::string> inside(const std::string& dir, const std::string& path) {
  std::string p = util::CleanPath(path);
  if (dir == "." ? (p == ".." || p.starts_with("../") || util::IsAbsPath(p))
                 : !(p == dir || p.starts_with(dir == "/" ? dir : dir + "/"))) {
    return std::nullopt;
  }
  return p;
}

class DirCollectorReader;

class DirReportReader final : public ReportReader {
 public:
  DirReportReader(util::FileSystem& fs, std::string dir) : fs_(fs), dir_(util::CleanPath(dir)) {}

  explicit DirReportReader(util::FileSystem& fs, std::string dir, ReportIndex idx)
      : fs_(fs), dir_(util::CleanPath(dir)), idx_(std::move(idx)) {}

  Status Load() {
    nlohmann::json j;
    if (auto s = ReadJSON(fs_, util::JoinPath(dir_, "index.json"), j); !s) return s;
    try {
      from_json(j, idx_);
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error(e.what()));
    }
    return Ok();
  }

  Result<std::unique_ptr<CollectorReader>> Collector(const std::string& host, const std::string& id) override;

  Result<bool> HasCollector(const std::string& host, const std::string& id) override {
    auto it = idx_.Hosts.find(host);
    if (it == idx_.Hosts.end()) return Fail(Errorf("no host found named {}", host));
    return it->second.Collectors.Has(id);
  }

  std::vector<std::string> Hosts() override {
    std::vector<std::string> out;
    for (const auto& [name, _] : idx_.Hosts) out.push_back(name);
    return out;
  }

  std::string NodeInfo(const std::string& dravinID) override {
    if (auto it = labels_.find(dravinID); it != labels_.end()) return it->second;
    labels_[dravinID] = dravinID;
    for (const auto& host : Hosts()) {
      auto nodes = collectors::NodesReader(*this, host);
      if (!nodes) continue;
      for (const auto& n : *nodes) {
        if (!n.Err.empty() || !n.Props) continue;
        labels_[n.DravinID] = fmt::format("{}:{} ({})", host, n.Props->Port, n.DravinID.substr(0, 10));
      }
    }
    return labels_[dravinID];
  }

  // The entry path when it exists inside the report; a failed existence
  // test counts as absence.
  bool exists(const std::optional<std::string>& path) {
    if (!path) return false;
    auto e = fs_.Exists(*path);
    return e && *e;
  }

  util::FileSystem& fs_;
  std::string dir_;
  ReportIndex idx_;
  std::map<std::string, std::string> labels_;
};

class DirCollectorReader final : public CollectorReader {
 public:
  DirCollectorReader(DirReportReader& report, std::string prefix) : report_(report), prefix_(std::move(prefix)) {}

  Result<std::vector<FileInfo>> Files() override {
    std::string listPath = prefix_ + ".files.json";
    auto at = inside(report_.dir_, listPath);
    if (!report_.exists(at)) return Fail(Errorf("{} not found", listPath));
    nlohmann::json j;
    if (auto s = ReadJSON(report_.fs_, *at, j); !s) return Fail(s.error());
    std::vector<FileInfo> files;
    try {
      files = j.get<std::vector<FileInfo>>();
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error(e.what()));
    }
    for (auto& f : files) {
      auto body = inside(report_.dir_, prefix_ + "/" + f.Path);
      if (!body) continue;
      auto opened = report_.fs_.OpenFile(*body, O_RDONLY, 0);
      if (opened) {
        f.Body = std::shared_ptr<util::File>(std::move(*opened));
      } else if (!f.Err.empty() && !Is(opened.error(), util::ErrNotExist)) {
        f.Err = opened.error().What();
      }
    }
    return files;
  }

  Result<bool> HasFiles() override {
    std::string listPath = prefix_ + ".files.json";
    auto at = inside(report_.dir_, listPath);
    if (!at) return false;
    auto e = report_.fs_.Exists(*at);
    if (!e) return Fail(Wrapf(e.error(), "failed to find {}", listPath));
    return *e;
  }

  Status Unmarshal(nlohmann::json& target) override {
    std::string dataPath = prefix_ + ".json";
    auto at = inside(report_.dir_, dataPath);
    if (!report_.exists(at)) return Fail(Errorf("{} not found", dataPath));
    return ReadJSON(report_.fs_, *at, target);
  }

 private:
  DirReportReader& report_;
  std::string prefix_;
};

Result<std::unique_ptr<CollectorReader>> DirReportReader::Collector(const std::string& host, const std::string& id) {
  auto it = idx_.Hosts.find(host);
  if (it == idx_.Hosts.end()) return Fail(Errorf("No host found named {}", host));
  if (!it->second.Collectors.Has(id)) return Fail(Errorf("No collector found with ID {} on host {}", id, host));
  std::string prefix = dir_ + "/" + it->second.Directory + "/" + id;
  auto errorPath = inside(dir_, prefix + ".error");
  if (exists(errorPath)) {
    auto text = fs_.ReadFile(*errorPath);
    if (!text) return Fail(text.error());
    return Fail(Error(util::TrimSpace(*text)));
  }
  return std::unique_ptr<CollectorReader>(std::make_unique<DirCollectorReader>(*this, std::move(prefix)));
}

}  // namespace

Status ReadJSON(util::FileSystem& fs, const std::string& path, nlohmann::json& target) {
  auto text = fs.ReadFile(path);
  if (!text) return Fail(text.error());
  try {
    std::istringstream in(std::move(*text));
    in >> target;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  return Ok();
}

Result<std::unique_ptr<ReportReader>> NewReportReader(util::FileSystem& fs, const std::string& dir) {
  auto r = std::make_unique<DirReportReader>(fs, dir);
  if (auto s = r->Load(); !s) return Fail(s.error());
  return std::unique_ptr<ReportReader>(std::move(r));
}

std::unique_ptr<ReportReader> NewReportReaderWithIndex(util::FileSystem& fs, const std::string& dir,
                                                       ReportIndex index) {
  return std::make_unique<DirReportReader>(fs, dir, std::move(index));
}

}  // namespace rigkit::report::schema
