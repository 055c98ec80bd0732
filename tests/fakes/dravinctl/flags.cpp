/*
 * Turns a subcommand's raw arguments into a name-to-value map and reads typed values back out of
 * it. ParseFlags checks each argument against the specs valid for the host's API version and stops
 * at the first error, so a Flags it returns holds only known names. Values stay plain text until
 * Int, List or IsDuration interprets them, so a malformed number surfaces only when a handler asks
 * for it.
 */
#include "flags.h"

#include <charconv>

#include <re2/re2.h>

namespace rigkit::testing::sim {

std::string Flags::Get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

Result<int64_t> Flags::Int(const std::string& name, int64_t fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  const std::string& s = it->second;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x", and ec catches overflow. A flag given with
  // an empty value fails too; the fallback is only for an absent one.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return Fail(Errorf("invalid argument \"{}\" for \"--{}\" flag: not a whole number", s, name));
  }
  return v;
}

std::vector<std::string> Flags::List(const std::string& name) const {
  std::vector<std::string> out;
  auto it = values_.find(name);
  if (it == values_.end()) return out;
  size_t start = 0;
  const std::string& s = it->second;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    // Empty items are skipped, so "a,,b," gives a and b.
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

Result<Flags> ParseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs,
                         int64_t apiVersion) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) return Fail(Errorf("unexpected argument \"{}\"", arg));
    std::string name = arg.substr(2);
    std::optional<std::string> inlineValue;
    // Only the first '=' splits, so --sql=a=b gives sql the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagSpec* spec = nullptr;
    for (const FlagSpec& s : specs) {
      if (s.name == name && apiVersion >= s.minApi && apiVersion <= s.maxApi) spec = &s;
    }
    if (spec == nullptr) return Fail(Errorf("unknown flag: --{}", name));
    if (!spec->takesValue) {
      if (inlineValue) return Fail(Errorf("flag --{} takes no value", name));
      flags.values_[name] = "true";
      continue;
    }
    if (inlineValue) {
      flags.values_[name] = *inlineValue;
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even with leading dashes. A repeated
      // flag keeps its last value.
      flags.values_[name] = args[++i];
    } else {
      return Fail(Errorf("flag needs an argument: --{}", name));
    }
  }
  return flags;
}

bool IsDuration(const std::string& text) {
  static const RE2 re(R"((\d+(\.\d+)?(h|m|s|ms|us|µs|ns))+|0)");
  return RE2::FullMatch(text, re);
}

}  // namespace rigkit::testing::sim
