#include "util/commander/text.h"

#include <cstdint>
#include <optional>

#include <fmt/core.h>

#include "io/secret_mask.h"
#include "io/sensitive_filter.h"
#include "util/printable.h"
#include "util/shell_quote.h"

namespace rigkit::util::commander {

std::string QuoteText(std::string_view s) { return util::QuotePrintable(s); }

namespace {

// Writes v / 10^prec with its fractional digits, trailing zeros dropped.
std::string Fraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u, 3) + "µs";
  if (u < 1000000000) return sign + Fraction(u, 6) + "ms";
  std::uint64_t total_s = u / 1000000000;
  std::uint64_t frac_ns = u % 1000000000;
  std::string secs = Fraction((total_s % 60) * 1000000000 + frac_ns, 9) + "s";
  std::uint64_t mins = total_s / 60;
  if (mins == 0) return sign + secs;
  std::uint64_t hours = mins / 60;
  if (hours == 0) return sign + std::to_string(mins) + "m" + secs;
  return sign + std::to_string(hours) + "h" + std::to_string(mins % 60) + "m" + secs;
}

namespace {

// The word that ShellQuote turned into `w`, when `w` is such a quoted word.
std::optional<std::string> ShellUnquote(std::string_view w) {
  if (w.size() < 2 || w.front() != '\'' || w.back() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] != '\'') {
      out += w[i];
      continue;
    }
    // A quote inside is written '\'' and the closing quote still follows.
    if (w.substr(i, 4) != "'\\''" || i + 4 >= w.size()) return std::nullopt;
    out += '\'';
    i += 3;
  }
  return out;
}

}  // namespace

std::vector<std::string> MaskedArgs(const std::vector<std::string>& given) {
  // The /bin/sh that a remote command passes through to have its PATH
  // cleaned is the same for every command: shown is the command it runs.
  std::vector<std::string> args;
  args.reserve(given.size());
  // Where the words a decoding wrapper (itself not shown) turns back begin.
  std::size_t shownDecoded = given.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (std::size_t skip = util::LoginShellWrapperWords(given, i); skip > 0) {
      i += skip - 1;
      continue;
    }
    if (std::size_t skip = util::LoginShellDecoderWords(given, i); skip > 0 && shownDecoded == given.size()) {
      shownDecoded = args.size();
      i += skip - 1;
      continue;
    }
    args.push_back(given[i]);
  }
  std::vector<std::string> plain;
  std::vector<bool> quoted;
  std::vector<bool> escaped;
  plain.reserve(args.size());
  // After the decoder of a remote command the words are escaped for the
  // remote /bin/sh: a secret is looked for in what that shell makes of them.
  bool decoding = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    decoding = decoding || i == shownDecoded;
    auto word = ShellUnquote(a);
    std::optional<std::string> decoded;
    if (decoding && word) decoded = util::LoginShellUnescape(*word);
    decoding = decoding || util::IsLoginShellDecoder(a);
    if (decoded && i >= shownDecoded) {
      // Shown as the command's own words, as the plain wrapper's are.
      args[i] = util::ShellQuote(*decoded);
      quoted.push_back(true);
      escaped.push_back(false);
      plain.push_back(std::move(*decoded));
      continue;
    }
    quoted.push_back(word.has_value());
    escaped.push_back(decoded.has_value());
    plain.push_back(decoded ? std::move(*decoded) : word ? std::move(*word) : a);
  }
  // A client's -p value stands in a word of its own, and the client's name
  // any number of words before it.
  const std::vector<std::string> clients = io::MaskClientPasswords({plain.begin(), plain.end()});
  std::vector<std::string> out;
  out.reserve(args.size());
  std::string before;  // the previous argument, masked
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const std::string alone = io::MaskSecrets(plain[i]);
    std::string masked = alone;
    if (i > 0 && io::MaskSecrets(plain[i - 1] + " " + plain[i]) != before + " " + alone) {
      masked = std::string(io::kMask);
    } else if (clients[i] != plain[i]) {
      masked = clients[i];
    }
    before = alone;
    if (masked == plain[i]) {
      out.push_back(args[i]);
    } else {
      if (escaped[i]) masked = util::LoginShellEscape(masked);
      out.push_back(quoted[i] ? util::ShellQuote(masked) : masked);
    }
  }
  return out;
}

std::string CommandText(const std::string& path, const std::vector<std::string>& args) {
  std::string s = path;
  for (const auto& a : MaskedArgs(args)) {
    s += ' ';
    s += QuoteText(a);
  }
  return s;
}

}  // namespace rigkit::util::commander
