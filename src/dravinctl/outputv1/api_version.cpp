/*
 * Prints the API version and reads it back from JSON in either of two shapes. UnmarshalJSON tries
 * a numeric version first and turns to UnmarshalJSONOld only when that fails. Both assign Version
 * as their last step, so a failed read leaves the earlier value in place.
 */
#include "dravinctl/outputv1/api_version.h"

#include <cctype>

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"

namespace rigkit::dravinctl::outputv1 {

namespace {

// "V" then a decimal number; whatever follows the number is ignored.
std::optional<std::uint64_t> scanVersion(std::string_view s) {
  if (s.empty() || s[0] != 'V') return std::nullopt;
  std::size_t i = 1;
  if (i < s.size() && s[i] == '+') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits) {
    std::uint64_t next = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    // Unsigned arithmetic wraps, so dividing back exposes an overflow: at the last digit of
    // V18446744073709551616 next becomes 0, and 0 / 10 no longer equals v.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

}  // namespace

Result<std::string> APIVersion::Format(io::output::Format format) const {
  switch (format) {
    case io::output::Format::JSON:
      return io::output::MarshalJSON(nlohmann::ordered_json{{"version", Version}});
    case io::output::Format::Human:
      return fmt::format("{}\n", Version);
    default:
      return Fail(io::output::ErrUnsupportedFormat);
  }
}

Status APIVersion::UnmarshalJSON(std::string_view data) {
  Status first = [&]() -> Status {
    auto j = jsonread::Parse(data);
    if (!j) return Fail(j.error());
    if (Status st = jsonread::ExpectObject(*j, "APIVersion"); !st) return st;
    // Stays 0 when the key is missing or null, so {} succeeds with version 0 and never reaches the
    // older form.
    std::uint64_t v = 0;
    if (Status st = jsonread::Uint(*j, "version", v); !st) return st;
    Version = v;
    return Ok();
  }();
  if (first) return first;
  // Text such as "V7" fails the numeric read above and is accepted here. If this fails too, the
  // message also carries the first error.
  if (Status old = UnmarshalJSONOld(data); !old) {
    return Fail(Wrapf(old.error(), "Failed to parse APIVersion, attempting to use previous format. Original error: {}",
                      first.error().What()));
  }
  return Ok();
}

Status APIVersion::UnmarshalJSONOld(std::string_view data) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = jsonread::ExpectObject(*j, "APIVersion"); !st) return st;
  std::string text;
  if (Status st = jsonread::String(*j, "version", text); !st) return st;
  auto v = scanVersion(text);
  if (!v) return Fail(Errorf("Failed to parse API version from: {}", text));
  Version = *v;
  return Ok();
}

}  // namespace rigkit::dravinctl::outputv1
