#include "report/schema/report_reader.h"

#include <algorithm>
#include <mutex>
#include <optional>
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

// Bytes a string owns outside itself (none while it fits inline).
std::size_t stringHeap(const std::string& s) {
  return s.capacity() >= sizeof(std::string) ? s.capacity() + 1 : 0;
}

// About how much memory a parsed document holds: every value, map node,
// array slot and string buffer. Walked with a stack of its own, since a
// report is outside input and may nest as deep as it likes.
std::size_t footprint(const nlohmann::json& doc) {
  // A map node: the tree links and colour, the key and the value.
  constexpr std::size_t kMapNode = 32 + sizeof(std::string) + sizeof(nlohmann::json);
  std::size_t n = sizeof(nlohmann::json);
  std::vector<const nlohmann::json*> todo{&doc};
  while (!todo.empty()) {
    const nlohmann::json* j = todo.back();
    todo.pop_back();
    switch (j->type()) {
      case nlohmann::json::value_t::object: {
        const auto& o = j->get_ref<const nlohmann::json::object_t&>();
        n += sizeof(o);
        for (const auto& [k, v] : o) {
          n += kMapNode + stringHeap(k);
          todo.push_back(&v);
        }
        break;
      }
      case nlohmann::json::value_t::array: {
        const auto& a = j->get_ref<const nlohmann::json::array_t&>();
        n += sizeof(a) + a.capacity() * sizeof(nlohmann::json);
        for (const auto& v : a) todo.push_back(&v);
        break;
      }
      case nlohmann::json::value_t::string:
        n += sizeof(std::string) + stringHeap(j->get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::binary:
        n += sizeof(nlohmann::json::binary_t) + j->get_binary().capacity();
        break;
      default:
        break;
    }
  }
  return n;
}

// The decoded JSON files of one report, by path and type. Values stop
// being kept once their parsed documents have held `kBudget` bytes, which
// bounds the memory a large report takes (a decoded value is no larger than
// its document); later files are read and decoded on each request, as
// without the cache. A failure to read, parse or decode is kept whatever
// the budget: every reader gets the same text.
class DecodedCache {
 public:
  using Value = Result<std::shared_ptr<const void>>;
  static constexpr std::size_t kBudget = std::size_t{128} << 20;

  // Checkers may ask at once: each file and type is decoded by the first
  // asker while later ones wait for it; other files are read meanwhile.
  Value Get(util::FileSystem& fs, const std::string& path, std::type_index type, CollectorReader::Decoder decode) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[std::make_pair(path, type)];
      if (!slot) slot = std::make_shared<Entry>();
      e = slot;
    }
    std::lock_guard entryLock(e->mu);
    if (e->value) return *e->value;
    nlohmann::json doc;
    auto read = ReadJSON(fs, path, doc);
    Value v = read ? decode(doc) : Value(Fail(read.error()));
    std::size_t size = read && v ? footprint(doc) : 0;
    {
      std::lock_guard lock(mu_);
      if (size > kBudget - held_) return v;
      held_ += size;
    }
    e->value = v;
    return v;
  }

 private:
  struct Entry {
    std::mutex mu;
    std::optional<Value> value;
  };

  std::mutex mu_;
  std::map<std::pair<std::string, std::type_index>, std::shared_ptr<Entry>> entries_;
  std::size_t held_ = 0;
};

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
    std::lock_guard lock(labelsMu_);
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
  std::mutex labelsMu_;
  std::map<std::string, std::string> labels_;
  DecodedCache decoded_;
};

class DirCollectorReader final : public CollectorReader {
 public:
  DirCollectorReader(DirReportReader& report, std::string prefix) : report_(report), prefix_(std::move(prefix)) {}

  Result<std::vector<FileInfo>> Files() override {
    std::string listPath = prefix_ + ".files.json";
    auto at = inside(report_.dir_, listPath);
    if (!report_.exists(at)) return Fail(Errorf("{} not found", listPath));
    using List = std::vector<FileInfo>;
    auto list = report_.decoded_.Get(report_.fs_, *at, typeid(List), &DecodeErased<List>);
    if (!list) return Fail(list.error());
    // A copy: the bodies opened below are this caller's own.
    List files = *std::static_pointer_cast<const List>(*list);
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

  Result<std::shared_ptr<const void>> Decoded(std::type_index type, Decoder decode) override {
    std::string dataPath = prefix_ + ".json";
    auto at = inside(report_.dir_, dataPath);
    if (!report_.exists(at)) return Fail(Errorf("{} not found", dataPath));
    return report_.decoded_.Get(report_.fs_, *at, type, decode);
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

Status CollectorReader::Unmarshal(nlohmann::json& target) { return UnmarshalInto(*this, target); }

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
