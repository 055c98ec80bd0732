// Flag bindings of the host-registry commands. Includes the command-line
// library: for command translation units only.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "rigkit/system/ssh_address.h"
#include "util/path.h"
#include "util/pflag_cli11.h"

namespace rigkit::rigkit_config::cmd {

// Every occurrence goes to value.Set; a failure ends the command line with
// the flag, the text (any password in it masked) and the parser's message.
inline CLI::Option* AddSSHAddressFlag(CLI::App& app, const std::string& name, system::SSHAddressFlag& value,
                                      const std::string& help) {
  CLI::Option* opt = app.add_option(name, help);
  opt->type_name(value.Type());
  opt->expected(1);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return util::EachValue(opt, [&value](const std::string& text) { return value.Set(text); },
                         &system::RedactSSHAddress);
}

// An absolute path, not checked for existence; the empty value is refused.
inline CLI::Option* AddAbsPathFlag(CLI::App& app, const std::string& name, std::string& value,
                                   const std::string& help) {
  CLI::Option* opt = app.add_option(name, help);
  opt->type_name("ABSOLUTE_PATH");
  opt->expected(1);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return util::EachValue(opt, [&value](const std::string& text) -> Status {
    if (text.empty()) return Fail(Error("cannot use an empty value"));
    auto abs = util::AbsPath(text);
    if (!abs) return Fail(abs.error());
    value = *abs;
    return Ok();
  });
}

}  // namespace rigkit::rigkit_config::cmd
