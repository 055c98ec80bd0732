// Binding the suite's flag value types to CLI11 options. CLI11 is heavy:
// include this only in command translation units.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "util/pflag.h"

namespace rigkit::util {

// The one report of a flag value the command line got wrong, naming the
// flag and the text given: `invalid value "many" for --parallelism: not an
// integer`. It ends parsing as any parse error does; it is not a validation
// error, so the library adds no prefix of its own.
class FlagValueError : public CLI::ParseError {
 public:
  FlagValueError(const std::string& flag, const std::string& text, const std::string& why)
      : CLI::ParseError("FlagValueError", "invalid value \"" + text + "\" for " + flag + ": " + why,
                        CLI::ExitCodes::ValidationError) {}
};

// The name errors call an option by: its first long name, else its first
// short one.
inline std::string FlagName(const CLI::Option& opt) {
  if (!opt.get_lnames().empty()) return "--" + opt.get_lnames().front();
  if (!opt.get_snames().empty()) return "-" + opt.get_snames().front();
  return opt.get_name();
}

// Sends every occurrence of `opt` to `set`, in command-line order; a failed
// Status ends parsing with a FlagValueError, which shows the text through
// `shown` when given (to mask what the text may hold of a secret).
template <typename SetFn>
CLI::Option* EachValue(CLI::Option* opt, SetFn set, std::string (*shown)(std::string_view) = nullptr) {
  std::string flag = FlagName(*opt);
  opt->each([flag, set, shown](const std::string& text) {
    if (Status s = set(text); !s) throw FlagValueError(flag, shown ? shown(text) : text, s.error().What());
  });
  return opt;
}

// Adds an option whose every occurrence, in command-line order, goes to
// value.Set; a failure ends parsing with the option's name, the offending
// text and the error. The help shows value.Type() and value.String().
inline CLI::Option* AddPflag(CLI::App& app, const std::string& name, PflagValue& value,
                             const std::string& description = "") {
  CLI::Option* opt = app.add_option(name, description);
  opt->type_name(value.Type());
  opt->default_str(value.String());
  opt->expected(1);
  opt->allow_extra_args(false);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return EachValue(opt, [&value](const std::string& text) { return value.Set(text); });
}

// CLI11 reads "--name=" as "--name" without a value and then takes the
// next argument instead; this rewrites each such argument into "--name"
// followed by an empty argument, so that a flag can be given an empty value
// (PflagRequiredString). Arguments after "--" are left alone. Takes the
// arguments without the program name, in command-line order.
inline std::vector<std::string> ExpandEmptyAssignments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool rest = false;
  for (const auto& a : args) {
    if (!rest && a == "--") rest = true;
    if (!rest && a.size() > 3 && a.starts_with("--") && a.back() == '=' && a.find('=') == a.size() - 1) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace rigkit::util
