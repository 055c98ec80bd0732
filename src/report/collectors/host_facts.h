// Collectors of facts about the host itself: files of /proc, the
// transparent huge page settings, /proc/fs, resource limits, network
// interface settings, memory, CPU and disk figures, the registered hosts and
// the suite's own version and paths; and the readers of the stored files of
// /proc and of the transparent huge page settings.
#pragma once

#include <string>
#include <vector>

#include "report/collectors/catalogue.h"

namespace rigkit::report::collectors {

namespace ids {
inline constexpr const char* Proc = "proc";
inline constexpr const char* TransparentHugepage = "transparentHugepage";
inline constexpr const char* ProcFs = "procFs";
inline constexpr const char* SecurityLimits = "securityLimits";
inline constexpr const char* Ethtool = "ethtool";
inline constexpr const char* Hosts = "hosts";
inline constexpr const char* RigkitConfig = "rigkitConfig";
inline constexpr const char* Psutil = "psutil";
}  // namespace ids

// The files of /proc that `proc` stores, in order.
const std::vector<std::string>& ProcFileNames();
// The files of /sys/kernel/mm/transparent_hugepage, in order.
const std::vector<std::string>& TransparentHugepageFileNames();

Collected CollectProc(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
Collected CollectTransparentHugepage(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
Collected CollectProcFs(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
Collected CollectSecurityLimits(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
Collected CollectEthtool(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
Collected CollectHosts(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
Collected CollectRigkitConfig(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
// Waits a second between its two disk samples, on the context's clock; a
// cancelled context ends the wait early.
Collected CollectPsutil(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);

// The eight catalogue rows.
std::vector<Collector> HostFactCollectors();

// The stored files of `proc` on a host, with open bodies.
[[nodiscard]] Result<std::vector<schema::FileInfo>> ProcReader(schema::ReportReader& report, const std::string& host);
// One of them by name; "%s not found among files" when it is not listed,
// its stored error text when it could not be read.
[[nodiscard]] Result<schema::FileInfo> ProcFileReader(schema::ReportReader& report, const std::string& host,
                                                      const std::string& name);
[[nodiscard]] Result<std::vector<schema::FileInfo>> TransparentHugepageReader(schema::ReportReader& report,
                                                                              const std::string& host);
[[nodiscard]] Result<schema::FileInfo> TransparentHugepageFileReader(schema::ReportReader& report,
                                                                     const std::string& host, const std::string& name);

}  // namespace rigkit::report::collectors
