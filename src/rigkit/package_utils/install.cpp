/*
 * Installs a package on many hosts through one work unit per host and turns their reports into
 * progress lines. IndexInstalledNames builds the lookup that InstallHelper's units consult before
 * installing; each unit sends its outcome into a channel, which PrintInstallReports drains until
 * the parallel run is finished. FormatVersion stands apart and only builds text.
 */
#include "rigkit/package_utils/install.h"

#include "util/path.h"

#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/config/env.h"

namespace rigkit::package_utils {

// The unit holds `env` by reference and `installed` as a plain pointer, so both must outlive the
// parallel run; the rest is moved into it. A null `installed` turns the lookup off and the
// installer runs on every host.
util::ParallelWorkUnit InstallHelper(config::Env& env, system::HostPtr host, system::pkg::Metadata metadata,
                                     Installer installer, util::Channel<InstallReport> reports,
                                     const InstalledNames* installed, std::string path) {
  return [&env, host = std::move(host), metadata = std::move(metadata), installer = std::move(installer),
          reports = std::move(reports), installed, path = std::move(path)](const Context& ctx) {
    if (installed != nullptr) {
      // A host missing from the index is treated like one without the package: it gets the
      // install.
      if (auto it = installed->find(host->ID()); it != installed->end() && it->second.Has(metadata.Name)) {
        reports.Send(InstallReport{std::nullopt, true, metadata.Name, host->Hostname()});
        return;
      }
    }
    auto st = installer(ctx, env, host, metadata.Type, path);
    InstallReport r{std::nullopt, false, metadata.Name, host->Hostname()};
    // A failure travels inside the report, so one host's error does not stop the others.
    if (!st) r.err = st.error();
    reports.Send(std::move(r));
  };
}

// `hosts` must be the number of units started, since it is both the total shown and the count
// checked at the end. With three hosts, one found, one installed and one failed, the summary says
// 2 hosts and the failure is returned.
Status PrintInstallReports(config::Env& env, const system::pkg::Metadata& metadata,
                           const util::Channel<InstallReport>& reports, const util::ParallelDoneChan& finished,
                           int hosts) {
  io::API& io = *env.Io;
  const std::string spin = fmt::format("Installing {} on {} hosts", metadata.Name, hosts);
  (void)io.Spin(spin);
  int received = 0, installed = 0;
  std::optional<Error> last;
  while (auto r = reports.Receive(finished.Token())) {
    ++received;
    if (r->err) {
      (void)io.Fail(fmt::format("Failed to install {} on host {} ({}/{})", r->name, r->hostname, received, hosts));
      last = r->err;
    } else if (r->hasPackage) {
      (void)io.Succeed(
          fmt::format("Found existing package {} on host {} ({}/{})", r->name, r->hostname, received, hosts));
      ++installed;
    } else {
      (void)io.Succeed(fmt::format("Installed {} on host {} ({}/{})", r->name, r->hostname, received, hosts));
      ++installed;
    }
    (void)io.Spin(spin);
  }
  (void)io.Succeed(fmt::format("Successfully installed on {} {}", installed, installed == 1 ? "host" : "hosts"));
  const auto reported = static_cast<std::size_t>(received);
  // Checked before `last`, so an incomplete run is returned ahead of a single host's error.
  if (auto st = util::AllReported(finished, reported, static_cast<std::size_t>(hosts)); !st) return st;
  if (last) return Fail(*last);
  return Ok();
}

// For version 8.5.1 with hash 0123456789abcdef, longForm is 8.5.1-0123456789. The tag "latest"
// gives 8.5.1, the tag "8.5" gives "8.5.1-0123456789 (8.5)", and a channel "edge" appends "
// (edge)" to either.
std::string FormatVersion(const ostrel::ReleaseSpec& spec, const ostrel::PackageSpec& release) {
  // A commit hash shorter than ten characters is shown whole.
  const std::string longForm = release.Version + "-" + release.CommitHash.substr(0, 10);
  std::string text;
  if (!spec.IsSet() || spec.Tag == "latest" || spec.Tag == release.Version) {
    text = release.Version;
  } else if (spec.Tag == longForm) {
    text = spec.Tag;
  } else {
    text = fmt::format("{} ({})", longForm, spec.Tag);
  }
  if (release.Channel == "production") return text;
  return fmt::format("{} ({})", text, release.Channel);
}

InstalledNames IndexInstalledNames(const std::map<system::HostID, std::vector<system::PackageInfo>>& installed,
                                   const system::pkg::TypePtr& type) {
  const bool tar = type->EQ(*system::pkg::Tar());
  InstalledNames index;
  for (const auto& [id, packages] : installed) {
    // Hosts without countable packages still get an entry, with an empty set.
    util::StringSet names = util::NewStringSet();
    for (const auto& p : packages) {
      if (!tar) {
        names.Add(p.Name);
        continue;
      }
      // Several tar packages lie unpacked side by side and only the one in
      // use counts as installed: another one still has to be made current,
      // which its install does without unpacking it again. A tar package is
      // listed by its install path; its name is the directory's.
      if (!p.Active) continue;
      names.Add(p.Name);
      // For /opt/pkgs/server-1.2 this adds server-1.2, so a lookup matches by path or by directory
      // name.
      names.Add(util::BaseName(p.Name));
    }
    index.emplace(id, std::move(names));
  }
  return index;
}

}  // namespace rigkit::package_utils
