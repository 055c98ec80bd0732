// The shell quoting helper, read back by the rules of a POSIX shell. The
// input is a list of words separated by NUL bytes (a NUL cannot travel in a
// command line). Each word quoted alone reads back as one word, itself;
// the joined command line and the printable form for logs read back as
// the same list of words. The reader below takes what a shell takes as
// literal text in a word (single quotes, double quotes with their four
// escapes, a backslash outside quotes, plain characters) and refuses
// everything else unquoted, so that no accepted line can make the shell
// expand, redirect or run anything.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/commander/text.h"
#include "util/shell_quote.h"

namespace {

// Characters that stand for themselves unquoted anywhere in a word. The
// reader is stricter than a shell: it refuses every other unquoted
// character, so nothing it accepts can expand, redirect or end a command.
bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(":/@._=-").find(c) != std::string_view::npos;
}

// Splits a command line into words as `sh` would after quote removal, or
// nothing when the line holds anything but literal words.
std::optional<std::vector<std::string>> ReadWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        const char d = line[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < line.size()) {
          const char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      if (line[i + 1] != '\n') word += line[i + 1];
      i += 2;
    } else if (!PlainChar(c)) {
      return std::nullopt;
    } else {
      word += c;
      ++i;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rigkit::fuzz::Check;
  const std::string_view input = rigkit::fuzz::AsText(data, size);
  std::vector<std::string> words;
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    words.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  auto one = ReadWords(rigkit::util::ShellQuote(input));
  Check(one && one->size() == 1 && (*one)[0] == words[0], "a quoted word does not read back as itself",
        rigkit::util::ShellQuote(input));

  const std::string line = rigkit::util::ShellJoin(words);
  auto all = ReadWords(line);
  Check(all && *all == words, "a joined command line does not read back as its words", line);

  const std::vector<std::string> args(words.begin() + 1, words.end());
  const std::string pretty = rigkit::util::PrettyPrintCmd(words[0], args);
  auto shown = ReadWords(pretty);
  Check(shown && *shown == words, "the printable command line does not read back as its words", pretty);

  // Masking the secrets of quoted words keeps each a single quoted word.
  const auto masked = rigkit::util::commander::MaskedArgs(rigkit::util::ShellQuoteMany(words));
  Check(masked.size() == words.size(), "masking changed the count of arguments");
  for (const auto& m : masked) {
    auto read = ReadWords(m);
    Check(read && read->size() == 1, "a masked quoted word is no longer one word", m);
  }
  return 0;
}
