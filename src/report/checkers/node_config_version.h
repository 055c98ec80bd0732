// Checkers of how the nodes are configured and which server build they
// run: settings that must agree across nodes or keep their defaults, the
// interpreter mode, the server versions, and whether the build is an
// official release (asked of the release service).
#pragma once

#include <string>
#include <vector>

#include "report/checkers/catalogue.h"
#include "util/error.h"

namespace rigkit::report::checkers {

// columnstoreSegmentRows, defaultVariables, defaultWorkloadManagement,
// failureDetectionOn, interpreterMode, dravinVersions and versionHashes;
// none is valid for a pre-installation report.
std::vector<Checker> NodeConfigVersionCheckers();

// Whether the release service lists the build of `version` with this
// commit hash (its first 10 characters). Up to 3 attempts of at most 2
// seconds each; an attempt without an answer, or with a status that says
// the service or a proxy could not answer (500 and above, 429, 407), is
// followed by the next. The error is the last attempt's.
[[nodiscard]] rigkit::Result<bool> officialVersionHash(const std::string& version, const std::string& commitHash);

// The release-service address of the build.
std::string officialVersionURL(const std::string& version, const std::string& commitHash);

}  // namespace rigkit::report::checkers
