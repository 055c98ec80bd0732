// Binding the suite's flag value types to CLI11 options. CLI11 is heavy:
// include this only in command translation units.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "util/pflag.h"

namespace rigkit::util {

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
  opt->each([&value](const std::string& text) {
    if (auto s = value.Set(text); !s) {
      throw CLI::ValidationError("invalid argument \"" + text + "\": " + s.error().What());
    }
  });
  return opt;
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
