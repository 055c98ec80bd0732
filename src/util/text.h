// Small list and text helpers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rigkit::util {

// The pieces of the text between every `sep`, empty ones included (the
// empty text gives one empty piece).
std::vector<std::string> SplitText(std::string_view s, char sep);

// The pieces between runs of white space (blank, tab, line feed, carriage
// return, vertical tab, form feed); none for a text of white space only.
std::vector<std::string_view> Fields(std::string_view s);

// The text without leading and trailing white space (blank, tab, line
// feed, carriage return, vertical tab, form feed).
std::string TrimSpace(std::string_view s);

// The elements with `sep` between them.
std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep);

// Each element followed by "\n"; the empty list gives the empty text.
std::string OnePerLine(const std::vector<std::string>& items);

// (x, true) when the list is not empty and every element equals x, else
// (0, false).
std::pair<long long, bool> FindUniqueInt(const std::vector<long long>& values);

// The word when count is 1, else the word followed by "s".
std::string Pluralize(std::string_view word, long long count);

inline long long MaxInt(long long a, long long b) { return a > b ? a : b; }
inline long long MinInt(long long a, long long b) { return a < b ? a : b; }

// At most `max_bytes` bytes of `s`, shortened further so as not to split a
// UTF-8 character (a cut never leaves part of a multi-byte sequence).
std::string_view TruncateUTF8(std::string_view s, std::size_t max_bytes);

// True when no text occurs twice.
bool allValuesDifferent(const std::vector<std::string>& values);

// The shortest prefix length, at least 10, at which the identifiers are
// pairwise different (their full length when even that repeats).
std::size_t minimumUniquePrefix(const std::vector<std::string>& ids);

// The display form of node identifiers shown together: when all have one
// length of 10 or more, each is cut to the shortest prefix of at least 10
// characters that keeps them apart; otherwise they are shown whole. Build
// it from the full list of identifiers to be shown; the cut never splits a
// UTF-8 character.
std::function<std::string(const std::string&)> DravinIDPrefix(const std::vector<std::string>& ids);

}  // namespace rigkit::util
