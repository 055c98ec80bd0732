#include "util/commander/sudo.h"

#include <uuid/uuid.h>

#include "util/commander/skip_writer.h"
#include "util/invariant.h"
#include "util/shell_quote.h"

namespace rigkit::util::commander {

namespace {

std::string NewToken() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Made while the program initialises, before any command exists.
const std::string kToken = NewToken();

}  // namespace

const std::string& SudoOutputStartToken() { return kToken; }

std::string SudoScript(const std::string& token, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{"exec", program};
  words.insert(words.end(), args.begin(), args.end());
  return util::ShellJoin({"printf", token}) + " && " + util::ShellJoin(words);
}

CommanderMiddleware WithSudo(std::string password) {
  return [password](Commander next) -> Commander {
    return [password, next](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
      CmdPtr inner =
          next(ctx, "sudo", {"-S", "-k", "--", "/bin/sh", "-c", SudoScript(SudoOutputStartToken(), program, args)});
      return std::make_unique<SudoCmd>(std::move(inner), password, SudoOutputStartToken());
    };
  };
}

SudoCmd::SudoCmd(CmdPtr inner, std::string password, std::string token)
    : ForwardingCmd(std::move(inner)), password_line_(std::move(password) + "\n"), token_(std::move(token)) {
  // A standard input the inner runner already gave its command follows the
  // password line.
  ForwardingCmd::SetStdin(std::make_shared<ConcatReader>(std::make_shared<StringReader>(password_line_),
                                                         ForwardingCmd::GetStdin()));
}

void SudoCmd::SetEnv(const std::string& key, const std::string&) {
  util::Invariant(false, "environment variables cannot be passed through sudo (tried {})", key);
}

void SudoCmd::SetStdin(std::shared_ptr<Reader> r) {
  // sudo reads the password line first, so the caller's input goes after it.
  ForwardingCmd::SetStdin(std::make_shared<ConcatReader>(std::make_shared<StringReader>(password_line_), std::move(r)));
}

void SudoCmd::SetStdout(std::shared_ptr<Writer> w) {
  ForwardingCmd::SetStdout(std::make_shared<SkipWriter>(std::move(w), token_));
}

}  // namespace rigkit::util::commander
