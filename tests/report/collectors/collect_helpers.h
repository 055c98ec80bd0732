// The tests' own collection loop: run collect steps with a real collector
// environment, store each outcome with the real writer, read them back.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravinctl/client/client.h"
#include "report/collectors/catalogue.h"
#include "report/driver/collector_env.h"
#include "report/schema/report_reader.h"
#include "util/file_system.h"
#include "support/dravinctl_world.h"
#include "support/scratch_dir.h"
#include "util/mem_file_system.h"

namespace rigkit::report::collectors::testhelp {

// A local environment: the local runner and file system, no client.
driver::CollectorEnv LocalEnv(util::FileSystem& fs);

// Stores the outcomes for host "h" and opens a reader on them. The archive
// and its unpacked form live in `store`.
std::unique_ptr<schema::ReportReader> StoreAndOpen(util::MemFileSystem& store,
                                                   const std::map<std::string, Collected>& outcomes);

// The entry paths of an output's files, in order.
std::vector<std::string> FilePaths(const Collected& c);

// A body's bytes, or "<none>".
std::string BodyText(const schema::FileInfo& f);

using testing::ScratchDir;

// A simulated host "h1", reached through a --config file that names it.
struct SimHost {
  SimHost();
  dravinctl::client::Client Client(const std::string& binary) const;
  // Makes the server process ID of a node `pid`.
  Status SetDPid(const std::string& dravinId, std::int64_t pid);
  std::optional<testing::DravinctlWorld> world;
  std::string cfg;
};

// Sets PATH for the life of the value and puts it back afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path);
  ~ScopedPath();

 private:
  std::optional<std::string> old_;
};

}  // namespace rigkit::report::collectors::testhelp
