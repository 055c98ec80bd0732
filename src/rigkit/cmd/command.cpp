#include "rigkit/cmd/command.h"

#include <CLI/CLI.hpp>

#include "util/internal_failure.h"

namespace rigkit::cmd {

Command::Command(std::string name, std::string shortHelp, std::string longHelp)
    : name_(std::move(name)), app_(std::make_shared<CLI::App>(std::move(shortHelp), name_)) {
  if (!longHelp.empty()) app_->footer(std::move(longHelp));
  app_->allow_extras(false);
}

Command::~Command() = default;

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  child->app_->fallthrough();
  app_->add_subcommand(child->app_);
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::Find(const std::string& name) {
  for (auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

void Command::SetHidden(bool hidden) { app_->group(hidden ? "" : "Subcommands"); }

std::string Command::Help() const { return app_->help(); }

namespace {

// Whether `--name` is an option of the tree that takes a value.
bool takesValue(const Command& cmd, const std::string& name) {
  const CLI::Option* opt = const_cast<Command&>(cmd).App().get_option_no_throw(name);
  if (opt != nullptr && opt->get_items_expected_min() > 0) return true;
  for (const auto& c : cmd.Children()) {
    if (takesValue(*c, name)) return true;
  }
  return false;
}

// The library reads "-v=3" as a flag followed by a stray argument; the
// suite's count flag takes that form to set the count. It also reads
// "--name=" as "--name" without a value and takes the next argument in its
// place: the value given there is the empty text, which the flag's own
// check then refuses or keeps.
std::vector<std::string> normaliseArgs(const Command& root, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool afterTerminator = false;
  for (const auto& a : args) {
    if (!afterTerminator && a.rfind("-v=", 0) == 0) {
      out.push_back("--verbosity=" + a.substr(3));
    } else if (!afterTerminator && a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1 &&
               takesValue(root, a.substr(0, a.size() - 1))) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(a);
    }
    if (a == "--") afterTerminator = true;
  }
  return out;
}

Command* selected(Command& root) {
  Command* cur = &root;
  while (true) {
    Command* next = nullptr;
    for (auto& c : cur->Children()) {
      if (c->App().parsed()) {
        next = c.get();
        break;
      }
    }
    if (next == nullptr) return cur;
    cur = next;
  }
}

}  // namespace

Status Execute(Command& root, const std::vector<std::string>& args,
               const std::function<void(const std::string&)>& printHelp) {
  std::vector<std::string> argv = normaliseArgs(root, args);
  // The library parses a reversed vector.
  std::vector<std::string> rev(argv.rbegin(), argv.rend());
  try {
    root.App().parse(rev);
  } catch (const CLI::CallForHelp&) {
    printHelp(root.App().help());
    return Ok();
  } catch (const CLI::CallForAllHelp&) {
    printHelp(root.App().help("", CLI::AppFormatMode::All));
    return Ok();
  } catch (const CLI::ParseError& e) {
    return Fail(Error(e.what()));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  Command* cmd = selected(root);
  auto run = [&]() -> Status {
    if (root.PersistentPreRun) {
      if (auto st = root.PersistentPreRun(*cmd); !st) return st;
    }
    if (cmd->PreRun) {
      if (auto st = cmd->PreRun(); !st) return st;
    }
    if (cmd->Run) return cmd->Run();
    printHelp(cmd->Help());
    return Ok();
  };
  (void)util::TakeInternalFailure();
  Status outcome = Ok();
  // An exception is a fault of the suite, not of the operator's input: it
  // ends the command like any failure, so the environment is still closed.
  try {
    outcome = run();
  } catch (...) {
    outcome = Fail(Error(util::InternalErrorText(std::current_exception())));
  }
  if (auto unit = util::TakeInternalFailure()) return Fail(Error(*unit));
  return outcome;
}

}  // namespace rigkit::cmd
