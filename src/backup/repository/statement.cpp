#include "backup/repository/statement.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "io/api.h"
#include "util/path.h"
#include "util/shell_quote.h"
#include "util/sql_quote.h"

namespace rigkit::backup::repository {

namespace {

std::string storageKeyword(const std::string& scheme) {
  if (scheme == kSchemeFile) return "";
  if (scheme == kSchemeGS) return "S3";
  std::string up = scheme;
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
  return up;
}

// The text between the quotes of the SQL literal of `s`.
std::string sqlEscaped(std::string_view s) {
  std::string lit = util::SqlLiteral(s);
  return lit.substr(1, lit.size() - 2);
}

// The text between the quotes of the shell word of `s`.
std::string shellEscaped(std::string_view s) {
  std::string word = util::ShellQuote(s);
  return word.substr(1, word.size() - 2);
}

}  // namespace

std::string backtickEscapeDatabaseName(const std::string& name) { return util::SqlIdentifier(name); }

Result<std::string> GenQuery(const Backend& backend, const QueryOptions& opts) {
  // The location is joined and cleaned below: a dot element would be
  // resolved away and name a place outside the repository, so every
  // element of the name must be a plain one.
  for (std::string_view rest = opts.BackupName;;) {
    const auto slash = rest.find('/');
    if (!IsPlainName(rest.substr(0, slash))) {
      return Fail(Errorf("the backup location {} cannot be named below the repository", Quote(opts.BackupName)));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<std::string> parts;
  const std::string db = backtickEscapeDatabaseName(opts.DatabaseName);
  parts.push_back(opts.Type == QueryType::Backup ? fmt::format("BACKUP DATABASE {} TO", db)
                                                 : fmt::format("RESTORE DATABASE {} FROM", db));
  if (std::string kw = storageKeyword(backend.GetScheme()); !kw.empty()) parts.push_back(kw);
  parts.push_back(util::SqlDoubleQuotedLiteral(util::JoinPath(backend.Path(), opts.BackupName)));
  if (auto config = backend.BackupConfig()) {
    parts.push_back("CONFIG");
    parts.push_back(util::SqlLiteral(*config));
  }
  if (auto creds = backend.BackupCredentials()) {
    parts.push_back("CREDENTIALS");
    parts.push_back(util::SqlLiteral(*creds));
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

void HideStatementSecrets(io::API& io, const Backend& backend) {
  std::vector<std::string> secrets;
  if (const auto* s3 = dynamic_cast<const BackendS3*>(&backend)) {
    if (s3->Credentials) {
      const auto& c = *s3->Credentials;
      secrets.insert(secrets.end(), {c.AccessKeyID, c.SecretAccessKey, c.SessionToken, c.RoleARN});
    }
    if (s3->Config) secrets.push_back(s3->Config->KeyIDCustomer);
  } else if (const auto* az = dynamic_cast<const BackendAzure*>(&backend)) {
    secrets.insert(secrets.end(), {az->Credentials.Account, az->Credentials.Key});
  } else if (const auto* gs = dynamic_cast<const BackendGS*>(&backend)) {
    if (gs->Credentials) {
      const std::string& doc = gs->Credentials->Document;
      secrets.push_back(CompactJSONText(doc));
      auto j = nlohmann::json::parse(doc, nullptr, false);
      if (j.is_object()) {
        for (const char* key : {"private_key", "refresh_token", "client_secret"}) {
          auto it = j.find(key);
          if (it != j.end() && it->is_string()) secrets.push_back(it->get<std::string>());
        }
      }
    }
  }
  std::vector<std::string> forms;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (const auto& f : SecretForms(s)) {
      forms.push_back(sqlEscaped(f));
      // The statement reaches dravinctl as a shell word (and the command
      // log shows that word quoted once more): a quote in the secret is
      // written '\'' at each level.
      std::string once = shellEscaped(forms.back());
      if (once != forms.back()) {
        for (const std::string& base : {f, forms.back()}) {
          std::string q1 = shellEscaped(base);
          forms.push_back(q1);
          forms.push_back(shellEscaped(q1));
        }
      }
    }
  }
  std::erase_if(forms, [](const std::string& f) { return f.empty(); });
  if (!forms.empty()) io.Hide(forms);
}

}  // namespace rigkit::backup::repository
