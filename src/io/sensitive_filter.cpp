#include "io/sensitive_filter.h"

#include <vector>

#include "util/commander/text.h"
#include "util/shell_quote.h"

namespace rigkit::io {

namespace {

// The text between the outer quotes of a quoted form.
std::string Inner(const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); }

}  // namespace

void SensitiveDataFilter::Add(std::string_view secret) {
  if (secret.empty()) return;
  // A value reaches the suite's texts as it is, inside a word quoted for a
  // remote shell, and either of those escaped as process errors and log
  // lines quote a command's arguments: a secret with a quote or a backslash
  // in it no longer matches itself there.
  const std::string shell = Inner(util::ShellQuote(secret));
  // A remote command whose words a login shell could not read back from
  // single quotes carries them escaped for the remote /bin/sh.
  const std::string escaped = util::LoginShellEscape(secret);
  const std::string escapedShell = util::LoginShellEscape(shell);
  for (const std::string& form :
       {std::string(secret), shell, Inner(util::commander::QuoteText(secret)), Inner(util::commander::QuoteText(shell)),
        escaped, escapedShell, Inner(util::commander::QuoteText(escaped)),
        Inner(util::commander::QuoteText(escapedShell))}) {
    secrets_.insert(form);
  }
}

std::string SensitiveDataFilter::Hide(std::string_view text) const {
  if (secrets_.empty() || text.empty()) return std::string(text);
  // Replacing members one after the other would leave the tail of a member
  // that overlaps one replaced before it; marking every covered byte first
  // hides all of them.
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  for (const auto& s : secrets_) {
    for (auto pos = text.find(s); pos != std::string_view::npos; pos = text.find(s, pos + 1)) {
      for (std::size_t i = pos; i < pos + s.size(); ++i) covered[i] = true;
      any = true;
    }
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      out += text[i++];
      continue;
    }
    out += kMask;
    while (i < text.size() && covered[i]) ++i;
  }
  return out;
}

}  // namespace rigkit::io
