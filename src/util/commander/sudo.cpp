#include "util/commander/sudo.h"

#include "util/commander/skip_writer.h"
#include "util/invariant.h"
#include "util/shell_quote.h"
#include "util/uuid.h"

namespace rigkit::util::commander {

namespace {

std::string NewToken() { return util::NewUUID(); }

// Sees what sudo writes before the start token and hands everything to the
// filter that cuts it off. A second password prompt means the first
// password was refused.
class PromptWatch : public Writer {
 public:
  // Keeps at most this much of sudo's own output.
  static constexpr std::size_t kKeep = 64 * 1024;

  PromptWatch(std::shared_ptr<Writer> dest, const std::string& token, const std::string& password,
              std::shared_ptr<SudoCmd::Refusal> refusal, CancelFunc cancel)
      : dest_(std::move(dest)),
        token_(token),
        password_(password),
        refusal_(std::move(refusal)),
        cancel_(std::move(cancel)) {}

  Status Write(std::string_view data) override {
    if (watching_) watch(data);
    return dest_->Write(data);
  }

 private:
  void watch(std::string_view data) {
    seen_.append(data);
    if (seen_.find(token_) != std::string::npos) {
      stop();
      return;
    }
    const std::string& prompt = SudoPasswordPrompt();
    std::size_t first = seen_.find(prompt);
    std::size_t second = first == std::string::npos ? first : seen_.find(prompt, first + prompt.size());
    if (second != std::string::npos) {
      std::string said = trim(seen_.substr(first + prompt.size(), second - first - prompt.size()));
      // Echo is off while sudo reads, but a terminal set up otherwise would
      // show the password here.
      if (!password_.empty()) {
        for (std::size_t p = said.find(password_); p != std::string::npos; p = said.find(password_, p + 5)) {
          said.replace(p, password_.size(), "*****");
        }
      }
      {
        std::lock_guard lock(refusal_->mu);
        refusal_->text = said.empty() ? "sudo asked for the password again" : said;
      }
      stop();
      cancel_();
      return;
    }
    if (seen_.size() > kKeep) {
      // Keep the first prompt and what follows it, or enough of the tail to
      // find a token or prompt split across writes.
      const std::size_t tail = std::max(token_.size(), prompt.size());
      std::size_t keep_from = first != std::string::npos ? first : seen_.size() - tail;
      if (keep_from > 0) seen_.erase(0, keep_from);
      if (seen_.size() > kKeep) seen_.erase(prompt.size(), seen_.size() - kKeep);
    }
  }

  static std::string trim(std::string s) {
    constexpr std::string_view kSpace = " \t\r\n";
    auto b = s.find_first_not_of(kSpace);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
  }

  void stop() {
    watching_ = false;
    seen_.clear();
    seen_.shrink_to_fit();
  }

  std::shared_ptr<Writer> dest_;
  std::string token_;
  std::string password_;
  std::shared_ptr<SudoCmd::Refusal> refusal_;
  CancelFunc cancel_;
  std::string seen_;
  bool watching_ = true;
};

// Output nobody asked for.
class Discard : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

}  // namespace

// Made on first use, once per process: most runs never raise a privilege.
const std::string& SudoOutputStartToken() {
  static const std::string token = NewToken();
  return token;
}
const std::string& SudoPasswordPrompt() {
  static const std::string prompt = "[sudo " + NewToken() + "] password: ";
  return prompt;
}

std::string SudoScript(const std::string& token, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{"exec", program};
  words.insert(words.end(), args.begin(), args.end());
  return util::ShellJoin({"printf", token}) + " && " + util::ShellJoin(words);
}

CommanderMiddleware WithSudo(std::string password) {
  return [password](Commander next) -> Commander {
    return [password, next](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
      // The inner command lives under a context of its own, so that a
      // refused password can end it.
      auto [cmd_ctx, cancel] = WithCancel(ctx);
      CmdPtr inner = next(cmd_ctx, "sudo",
                          {"-S", "-k", "-p", SudoPasswordPrompt(), "--", "/bin/sh", "-c",
                           SudoScript(SudoOutputStartToken(), program, args)});
      return std::make_unique<SudoCmd>(std::move(inner), password, SudoOutputStartToken(), cancel);
    };
  };
}

SudoCmd::SudoCmd(CmdPtr inner, std::string password, std::string token, CancelFunc cancel)
    : ForwardingCmd(std::move(inner)),
      password_(std::move(password)),
      password_line_(password_ + "\n"),
      token_(std::move(token)),
      cancel_(std::move(cancel)) {
  // A standard input the inner runner already gave its command follows the
  // password line.
  ForwardingCmd::SetStdin(std::make_shared<ConcatReader>(std::make_shared<StringReader>(password_line_),
                                                         ForwardingCmd::GetStdin()));
  // Watched even when the caller wants no output.
  SetStdout(std::make_shared<Discard>());
}

// Releases the command's own context; a process still running is ended with
// it, as the inner command would end it anyway.
SudoCmd::~SudoCmd() { cancel_(); }

ExitResult SudoCmd::checked(ExitResult r) {
  std::lock_guard lock(refusal_->mu);
  if (!refusal_->text) return r;
  // sudo's own status for a failed authentication.
  return ExitResult{.code = 1, .status = Fail(Wrap(Error(*refusal_->text), "sudo refused the password"))};
}

ExitResult SudoCmd::Run() { return checked(ForwardingCmd::Run()); }
ExitResult SudoCmd::Wait() { return checked(ForwardingCmd::Wait()); }

void SudoCmd::SetEnv(const std::string& key, const std::string&) {
  util::Invariant(false, "environment variables cannot be passed through sudo (tried {})", key);
}

void SudoCmd::SetStdin(std::shared_ptr<Reader> r) {
  // sudo reads the password line first, so the caller's input goes after it.
  ForwardingCmd::SetStdin(std::make_shared<ConcatReader>(std::make_shared<StringReader>(password_line_), std::move(r)));
}

void SudoCmd::SetStdout(std::shared_ptr<Writer> w) {
  ForwardingCmd::SetStdout(std::make_shared<PromptWatch>(std::make_shared<SkipWriter>(std::move(w), token_), token_,
                                                         password_, refusal_, cancel_));
}

}  // namespace rigkit::util::commander
