// The findings of a checker: a severity and a message each, folded into one
// status per checker, and the printable record of one checker's outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/output/format.h"
#include "util/error.h"

namespace rigkit::report::check {

// A severity; a larger value is more severe.
class Status {
 public:
  enum Value : std::int64_t { Unknown = 0, Note, Skip, SkipHost, Success, Warning, Failure, Error };

  constexpr Status() = default;
  constexpr Status(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  static constexpr Status FromInt(std::int64_t v) {
    Status s;
    s.v_ = v;
    return s;
  }

  constexpr std::int64_t Int() const { return v_; }
  constexpr bool operator==(const Status&) const = default;
  constexpr auto operator<=>(const Status&) const = default;

  // The name; "Status(%d)" outside the table.
  std::string String() const;
  // "NOTE", "SKIP", "PASS", "WARN", "FAIL", else "????".
  std::string_view Tag() const;
  // The more severe of the two.
  Status Merge(Status other) const { return other.v_ > v_ ? other : *this; }

  // JSON: the name as a string. Reading takes only a string: "Status should
  // be a string, got %s" for anything else, "%s does not belong to Status
  // values" for an unknown name (the status then is Unknown).
  std::string MarshalJSON() const;
  [[nodiscard]] rigkit::Status UnmarshalJSON(std::string_view raw);

 private:
  std::int64_t v_ = Unknown;
};

// One finding.
struct Result {
  check::Status Status;
  std::string Msg;

  std::string String() const { return Status.String(); }
  std::string_view Tag() const { return Status.Tag(); }
  check::Status Merge(check::Status other) const { return Status.Merge(other); }
  // "%s %s" with the tag and the message.
  std::string Human() const;

  bool operator==(const Result&) const = default;
};

// The outcome of one checker, printed by the check driver.
class Formatter final : public io::output::Formatter {
 public:
  std::string Checker;
  check::Status OverallStatus;
  std::vector<Result> Results;

  // Human: FormatPretty; JSON: {"checker", "results" (only when there are
  // any; each {"message", "status"}), "status"}; quiet: unsupported.
  [[nodiscard]] rigkit::Result<std::string> Format(io::output::Format format) const override;
  // One "TAG message" line per result; nothing without results.
  [[nodiscard]] rigkit::Result<std::string> FormatPretty() const;
};

// The most severe status among the results and Success.
check::Status OverallStatus(const std::vector<Result>& results);
// Whether as many results are SkipHost as there are hosts.
bool OverallSkip(const std::vector<Result>& results, std::size_t hosts);

}  // namespace rigkit::report::check
