/*
 * Turns check severities into names, tags and JSON, and folds a checker's findings into one
 * status. A severity's number serves as the index into both name tables, and merging compares the
 * same numbers. Formatter prints the stored OverallStatus as it is and does not derive it from
 * Results, so whoever fills the record sets both.
 */
#include "report/check/result.h"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "io/output/json.h"

namespace rigkit::report::check {
namespace {

// Entries must stay in the order of Status::Value: String indexes by value, and UnmarshalJSON
// stores the matching index as the value.
constexpr std::array<std::string_view, 8> kNames = {"Unknown", "Note",    "Skip",    "SkipHost",
                                                     "Success", "Warning", "Failure", "Error"};
constexpr std::array<std::string_view, 8> kTags = {"????", "NOTE", "SKIP", "SKIP", "PASS", "WARN", "FAIL", "FAIL"};

}  // namespace

std::string Status::String() const {
  // FromInt accepts any number, so the range is checked before indexing: 9 gives "Status(9)".
  if (v_ < 0 || v_ >= static_cast<std::int64_t>(kNames.size())) return fmt::format("Status({})", v_);
  return std::string(kNames[static_cast<std::size_t>(v_)]);
}

std::string_view Status::Tag() const {
  if (v_ < 0 || v_ >= static_cast<std::int64_t>(kTags.size())) return "????";
  return kTags[static_cast<std::size_t>(v_)];
}

std::string Status::MarshalJSON() const { return nlohmann::json(String()).dump(); }

rigkit::Status Status::UnmarshalJSON(std::string_view raw) {
  // With exceptions turned off, malformed text yields a discarded value, reported like a
  // non-string; v_ is then left unchanged.
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return Fail(Errorf("Status should be a string, got {}", raw));
  const auto& name = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) {
      v_ = static_cast<std::int64_t>(i);
      return Ok();
    }
  }
  v_ = Unknown;
  return Fail(Errorf("{} does not belong to Status values", name));
}

std::string Result::Human() const { return fmt::format("{} {}", Tag(), Msg); }

rigkit::Result<std::string> Formatter::FormatPretty() const {
  std::string out;
  for (std::size_t i = 0; i < Results.size(); ++i) {
    if (i > 0) out += "\n";
    out += Results[i].Human();
  }
  if (!Results.empty()) out += "\n";
  return out;
}

rigkit::Result<std::string> Formatter::Format(io::output::Format format) const {
  if (format == io::output::Format::Human) return FormatPretty();
  if (format != io::output::Format::JSON) return Fail(io::output::ErrUnsupportedFormat);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["checker"] = Checker;
  if (!Results.empty()) {
    // ordered_json stores members in a vector, so this reference holds only until another key is
    // inserted; "status" is added after its last use.
    auto& list = j["results"] = nlohmann::ordered_json::array();
    for (const auto& r : Results) list.push_back({{"message", r.Msg}, {"status", r.Status.String()}});
  }
  j["status"] = OverallStatus.String();
  return io::output::MarshalJSON(j);
}

check::Status OverallStatus(const std::vector<Result>& results) {
  // Starting from Success sets a floor: Skip with Note gives Success, Skip with Warning gives
  // Warning.
  check::Status s = Status::Success;
  for (const auto& r : results) s = s.Merge(r.Status);
  return s;
}

bool OverallSkip(const std::vector<Result>& results, std::size_t hosts) {
  std::size_t skipped = 0;
  for (const auto& r : results) {
    if (r.Status == Status::SkipHost) ++skipped;
  }
  // Counts results, not distinct hosts; zero hosts with no SkipHost result compares equal and
  // gives true.
  return skipped == hosts;
}

}  // namespace rigkit::report::check
