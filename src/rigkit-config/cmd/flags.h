// Flag bindings of the host-registry commands. Includes the command-line
// library: for command translation units only.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "rigkit/system/ssh_address.h"
#include "util/path.h"

namespace rigkit::rigkit_config::cmd {

// Every occurrence goes to value.Set; a parse failure ends the command line
// with the parser's message.
inline CLI::Option* AddSSHAddressFlag(CLI::App& app, const std::string& name, system::SSHAddressFlag& value,
                                      const std::string& help) {
  CLI::Option* opt = app.add_option(name, help);
  opt->type_name(value.Type());
  opt->expected(1);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  opt->each([&value](const std::string& text) {
    if (auto s = value.Set(text); !s) throw CLI::ValidationError(s.error().What());
  });
  return opt;
}

// An absolute path, not checked for existence; the empty value is refused.
inline CLI::Option* AddAbsPathFlag(CLI::App& app, const std::string& name, std::string& value,
                                   const std::string& help) {
  CLI::Option* opt = app.add_option(name, help);
  opt->type_name("ABSOLUTE_PATH");
  opt->expected(1);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  opt->each([&value](const std::string& text) {
    if (text.empty()) throw CLI::ValidationError("cannot use an empty value");
    auto abs = util::AbsPath(text);
    if (!abs) throw CLI::ValidationError(abs.error().What());
    value = *abs;
  });
  return opt;
}

}  // namespace rigkit::rigkit_config::cmd
