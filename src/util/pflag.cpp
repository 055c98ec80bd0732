/*
 * Turns the texts of command-line flags into typed values. Each Set that can fail checks its text
 * before storing anything, so a failure keeps the earlier value. Numbers pass through parseInt and
 * paths through AbsPath, with the file and directory types first asking a FileSystem what the path
 * is. A repeated Set replaces the earlier value, except in PflagStringSet, which adds to a set it
 * refers to but does not own.
 */
#include "util/pflag.h"

#include <charconv>

#include <fmt/core.h>

#include "util/fatal.h"
#include "util/file_system.h"
#include "util/path.h"

namespace rigkit::util {
namespace {

// Accepts the text only if all of it is one decimal number. std::from_chars takes a leading minus
// but no plus, so a single plus is removed by hand.
Result<std::int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // With its plus removed, "+-5" would parse as -5, so a second sign is refused here. Comparing
  // with the front of `text` lets a plain "-5" through.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return Fail(Error("not an integer"));
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Tested before the check for leftover characters, so a number too large for 64 bits is reported
  // as out of range even when other characters follow it.
  if (ec == std::errc::result_out_of_range) return Fail(Error("out of range"));
  // The end pointer shows whether everything was consumed: "12x" stops at the "x" and fails. White
  // space is not skipped, so " 12" fails too.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(Error("not an integer"));
  }
  return v;
}

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Null means that SetFs was not called. The fallback is created on first use and shared by all
// flags.
FileSystem& fsOrOs(FileSystem* fs) {
  static OsFileSystem os;
  return fs ? *fs : os;
}

const Error ErrEmptyValue = Error("cannot use an empty value");

}  // namespace

Status PflagOptionalInt::Set(std::string_view text) {
  auto v = parseInt(text);
  if (!v) return Fail(v.error());
  value_ = *v;
  set_ = true;
  return Ok();
}

std::string PflagOptionalInt::String() const { return fmt::format("{}", value_); }

Status PflagPositiveInt::Set(std::string_view text) {
  auto v = parseInt(text);
  if (!v) return Fail(v.error());
  // Refusing 0 keeps it free to mean that the flag was not given.
  if (*v <= 0) return Fail(Error("positive number expected"));
  value_ = *v;
  return Ok();
}

std::string PflagPositiveInt::String() const { return fmt::format("{}", value_); }

Status PflagGlob::Set(std::string_view text) {
  // Compiled into a local first, so a bad pattern leaves both the old glob and the old pattern
  // text, which must stay a pair.
  auto g = Glob::Compile(text);
  if (!g) return Fail(g.error());
  glob_ = std::move(*g);
  pattern_ = std::string(text);
  return Ok();
}

std::string PflagGlob::String() const {
  std::string out;
  for (char c : pattern_) {
    if (c == '*' || c == '?' || c == '\\' || c == '[' || c == ']' || c == '{' || c == '}') out += '\\';
    out += c;
  }
  return out;
}

bool PflagGlob::Match(std::string_view text) const {
  if (!glob_) Fatal("PflagGlob should be set before using Match()");
  return glob_->Match(text);
}

Status PflagRequiredString::Set(std::string_view text) {
  value_ = std::string(text);
  set_ = true;
  return Ok();
}

Status PflagFilePath::Set(std::string_view text) {
  // The empty text has to be refused here, because AbsPath would turn it into the working
  // directory.
  if (text.empty()) return Fail(ErrEmptyValue);
  std::string given(text);
  auto st = fsOrOs(fs_).Stat(given);
  if (!st) return Fail(st.error());
  // Only directories are refused; whatever else Stat reports is accepted.
  if (st->IsDir()) return Fail(Error("must be a path to a file"));
  auto abs = AbsPath(given);
  if (!abs) return Fail(abs.error());
  path_ = *abs;
  return Ok();
}

Status PflagDirPath::Set(std::string_view text) {
  if (text.empty()) return Fail(ErrEmptyValue);
  std::string given(text);
  auto st = fsOrOs(fs_).Stat(given);
  if (!st) {
    // A missing directory gets a message of its own that names the path as given; other Stat
    // errors are passed on unchanged.
    if (Is(st.error(), ErrNotExist)) return Fail(Errorf("open {}: directory does not exist", given));
    return Fail(st.error());
  }
  if (!st->IsDir()) return Fail(Error("must be a path to a directory"));
  auto abs = AbsPath(given);
  if (!abs) return Fail(abs.error());
  path_ = *abs;
  return Ok();
}

Status PflagAbsPath::Set(std::string_view text) {
  if (text.empty()) return Fail(ErrEmptyValue);
  auto abs = AbsPath(text);
  if (!abs) return Fail(abs.error());
  path_ = *abs;
  return Ok();
}

Status PflagPort::Set(std::string_view text) {
  auto v = parseInt(text);
  if (!v) return Fail(v.error());
  // Checked while the value is still 64 bits wide, so the cast below cannot change it and the
  // message shows the number as typed, such as 70000.
  if (*v < 1 || *v > 65535) return Fail(Errorf("invalid port: {}", *v));
  port_ = static_cast<int>(*v);
  return Ok();
}

std::string PflagPort::String() const { return fmt::format("{}", port_); }

Status PflagStringSet::Set(std::string_view text) {
  // Without a comma the text is not trimmed: " a " keeps its spaces, whereas " a ,b" adds "a" and
  // "b".
  if (text.find(',') == std::string_view::npos) {
    set_->Add(std::string(text));
    return Ok();
  }
  std::size_t start = 0;
  for (;;) {
    // "a,,b," adds "a", "", "b" and "". After the last comma `start` equals the text's size, where
    // substr is still valid and yields the final empty piece.
    auto comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    set_->Add(std::string(trimSpace(piece)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Ok();
}

std::string PflagStringSet::String() const {
  std::string out;
  // No element list counts as no members. value_or returns the vector by value, so the loop does
  // not refer into the temporary optional.
  for (const auto& e : set_->Elements().value_or(std::vector<std::string>{})) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

Status PflagDravinID::Set(std::string_view text) {
  std::string_view id = trimSpace(text);
  // The length is counted in bytes after trimming, so surrounding blanks do not help a short
  // identifier reach the minimum.
  int min = MinLength == 0 ? 10 : MinLength;
  if (id.size() < static_cast<std::size_t>(min)) return Fail(Errorf("dravin-id must be at least {} characters", min));
  id_ = std::string(id);
  set_ = true;
  return Ok();
}

Status PflagTime::Set(std::string_view text) {
  constexpr TimeLayout kForms[] = {TimeLayout::DateTimeNumericZone, TimeLayout::DateTimeRFC3339,
                                   TimeLayout::DateTimeLocal, TimeLayout::DateOnly};
  // The forms are tried in the listed order and the first that parses wins.
  for (TimeLayout form : kForms) {
    auto t = ParseTime(form, text);
    if (t) {
      time_ = *t;
      set_ = true;
      return Ok();
    }
    // An out-of-range time ends the search at once; going on could replace this precise error with
    // the one about an unknown format.
    if (t.error().Is(ErrTimeOutOfRange)) return Fail(Wrap(t.error(), "Failed to set time"));
  }
  // Durations are tried only after every date form has failed. The clock is read here, so "-1h"
  // counts back from the moment of this call.
  if (auto d = ParseDuration(text)) {
    auto t = AddTo(std::chrono::system_clock::now(), *d);
    // The sum can leave the range of a time point even when the duration itself parsed; time_ and
    // set_ are untouched in that case.
    if (!t) return Fail(Wrapf(ErrTimeOutOfRange, "Failed to set time: now {}", text));
    time_ = *t;
    set_ = true;
    return Ok();
  }
  // The message lists the date forms, one per line in the order tried; durations are not among
  // them.
  std::string forms;
  for (TimeLayout form : kForms) {
    if (!forms.empty()) forms += '\n';
    forms += LayoutText(form);
  }
  return Fail(Errorf("Failed to set time: unknown time format.\nValid formats are:\n{}", forms));
}

std::string PflagTime::String() const { return set_ ? FormatRFC3339Local(time_) : ""; }

}  // namespace rigkit::util
