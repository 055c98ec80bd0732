// The BACKUP DATABASE and RESTORE DATABASE statements sent to the master
// aggregator: where the backup lies and with which storage options.
#pragma once

#include <string>

#include "backup/repository/backend.h"
#include "util/error.h"

namespace rigkit::io {
class API;
}

namespace rigkit::backup::repository {

enum class QueryType : int { Backup = 0, Restore = 1 };

struct QueryOptions {
  // The location below the repository path.
  std::string BackupName;
  std::string DatabaseName;
  QueryType Type = QueryType::Backup;
};

// The statement. The location, the CONFIG and the CREDENTIALS travel as
// SQL string literals, so the server reads them byte for byte as meant.
[[nodiscard]] Result<std::string> GenQuery(const Backend& backend, const QueryOptions& opts);

// The database name between backquotes, a backquote inside doubled.
std::string backtickEscapeDatabaseName(const std::string& name);

// Registers the backend's secrets in the forms the statements carry them
// (escaped inside an SQL literal, of the raw and of the JSON text), so a
// logged or failed statement shows none of them.
void HideStatementSecrets(io::API& io, const Backend& backend);

}  // namespace rigkit::backup::repository
