// The syntax masking of secrets over any text, in every mode. Masking never
// faults; in a text of lines each line is masked as if it stood alone, and
// in a log each entry; a password written on a line (a log entry, a
// statement) of its own after the text is masked whatever the text before
// it left open.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "io/secret_mask.h"

namespace {

using rigkit::io::MaskMode;
using rigkit::io::MaskSecrets;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A date written year-month-day.
bool DateAt(std::string_view s, size_t at) {
  if (at + 10 > s.size()) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7 ? s[at + i] != '-' : !Digit(s[at + i])) return false;
  }
  return true;
}

// A line that opens a log entry: a number, a blank and a date, or a date.
bool OpensEntry(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && Digit(line[i])) ++i;
  return (i > 0 && i < line.size() && line[i] == ' ' && DateAt(line, i + 1)) || DateAt(line, 0);
}

// The text cut before every line break that `cut` says ends a piece; each
// piece keeps its own line breaks but the one that ends it.
template <class Cut>
std::vector<std::string_view> Pieces(std::string_view text, Cut cut) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    if (!cut(text.substr(nl + 1))) continue;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

std::string MaskEach(const std::vector<std::string_view>& pieces, MaskMode mode) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += MaskSecrets(pieces[i], mode);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rigkit::fuzz::Check;
  const std::string_view text = rigkit::fuzz::AsText(data, size);

  for (MaskMode mode : {MaskMode::Statement, MaskMode::Lines, MaskMode::Log, MaskMode::Dump}) {
    (void)MaskSecrets(text, mode);
  }

  const std::string lines = MaskSecrets(text, MaskMode::Lines);
  Check(lines == MaskEach(Pieces(text, [](std::string_view) { return true; }), MaskMode::Lines),
        "a line is masked otherwise than on its own", text);
  if (text.size() < rigkit::io::kLogEntryReach) {
    const std::string log = MaskSecrets(text, MaskMode::Log);
    Check(log == MaskEach(Pieces(text, OpensEntry), MaskMode::Log), "a log entry is masked otherwise than on its own",
          text);
  }

  // The first entry begins at a line's start that opens one, and no line
  // before it does.
  const size_t first = rigkit::io::FirstLogEntry(text);
  Check(first <= text.size(), "the first log entry lies past the text", text);
  if (first < text.size()) {
    Check((first == 0 || text[first - 1] == '\n') && OpensEntry(text.substr(first)),
          "the first log entry does not begin a line that opens an entry", text);
  }
  for (size_t at = 0; at < first;) {
    Check(!OpensEntry(text.substr(at)), "a log entry before the first one", text);
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }

  const std::string secret = "FUZZ-PLANTED-SECRET";
  const std::string statement = "CREATE USER u IDENTIFIED WITH p BY '" + secret + "';";
  const std::string masked = "CREATE USER u IDENTIFIED WITH p BY '*****';";
  struct Planted {
    MaskMode mode;
    std::string before;  // what ends the text's last line, entry or statement
  };
  for (const Planted& p : {Planted{MaskMode::Lines, "\n"}, Planted{MaskMode::Log, "\n0001 2026-12-17 00:00:00 Q: "},
                           Planted{MaskMode::Dump, "\n;\n"}}) {
    const std::string out = MaskSecrets(std::string(text) + p.before + statement + "\n", p.mode);
    // What ends a dump's statement may itself be read as a --password value.
    const std::string tail = p.mode == MaskMode::Dump ? masked + "\n" : p.before + masked + "\n";
    Check(out.ends_with(tail), "a password after the text is not masked", out);
  }

  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    words.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  Check(rigkit::io::MaskClientPasswords(words).size() == words.size(), "a word of an argument list is lost");
  return 0;
}
