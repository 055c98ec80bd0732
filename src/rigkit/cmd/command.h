// One node of a program's command tree. The tree is carried by the command
// library; this wrapper fixes the suite's order of a run (flags, help,
// positional checks, the root's pre-run, the command's pre-run, its run) and
// keeps the library from printing anything itself.
//
// Command packages declare their flags on App() in their own translation
// units; this header keeps the library's heavy header out of its includers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace CLI {
class App;
}

namespace rigkit::cmd {

class Command {
 public:
  Command(std::string name, std::string shortHelp, std::string longHelp = "");
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const { return name_; }
  // The library's node, for declaring flags and positional arguments.
  CLI::App& App() { return *app_; }

  // Adds a subcommand; global flags of the root are accepted by it too.
  Command& Add(std::unique_ptr<Command> child);
  Command* Find(const std::string& name);
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  void SetHidden(bool hidden);

  // The help text of this command.
  std::string Help() const;

  // Run once before the command's own hooks, for any command of the tree;
  // set on the root. It receives the command that is about to run.
  std::function<Status(Command&)> PersistentPreRun;
  std::function<Status()> PreRun;
  std::function<Status()> Run;

 private:
  std::string name_;
  std::shared_ptr<CLI::App> app_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  friend Status Execute(Command& root, const std::vector<std::string>& args,
                        const std::function<void(const std::string&)>& printHelp);
};

// Parses `args` (without the program name) and runs the selected command.
// Help text goes to `printHelp`; every failure is returned, nothing printed.
[[nodiscard]] Status Execute(Command& root, const std::vector<std::string>& args,
                             const std::function<void(const std::string&)>& printHelp);

}  // namespace rigkit::cmd
