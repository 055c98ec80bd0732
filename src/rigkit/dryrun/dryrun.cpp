/*
 * Turns an argument record into a one-line plan of the dravinctl command. Each message function
 * starts a Words with the subcommand, adds the arguments in display order and ends with Plan,
 * which wraps the text in an outline. The method used for an argument decides what an unset value
 * does: Flag prints it regardless, while Text, Number and Switch drop it when empty, zero or
 * false.
 */
#include "rigkit/dryrun/dryrun.h"

#include <cstdint>
#include <string>

namespace rigkit::dryrun {
namespace {

namespace client = dravinctl::client;
using util::outline::Outline;
using util::outline::Tree;

// The words of a plan line. Words are joined with single blanks and left
// unquoted: the line is for reading, not for pasting into a shell.
class Words {
 public:
  // The subcommand carries no blank of its own; Word puts one before each word that follows.
  explicit Words(std::string_view first) : line_(first) {}

  // The value is not tested, so an empty one still leaves the flag and a trailing blank.
  Words& Flag(std::string_view flag, std::string_view value) {
    Word(flag);
    Word(value);
    return *this;
  }
  Words& Text(std::string_view flag, std::string_view value) {
    if (!value.empty()) Flag(flag, value);
    return *this;
  }
  Words& Number(std::string_view flag, std::int64_t value) {
    // Zero counts as not given: 3306 adds "--port 3306", 0 adds nothing.
    if (value != 0) Flag(flag, std::to_string(value));
    return *this;
  }
  Words& Switch(std::string_view flag, bool set) {
    if (set) Word(flag);
    return *this;
  }
  // The password's place: only whether one is given shows.
  Words& Password(const std::string& password) {
    if (!password.empty()) Flag("--password", kMaskedPassword);
    return *this;
  }

  Tree Plan() const { return Outline("Run 'dravinctl " + line_ + "'"); }

 private:
  void Word(std::string_view w) {
    line_ += ' ';
    line_ += w;
  }
  std::string line_;
};

}  // namespace

// Host "h1", port 0, user "root" and a non-empty password give "add-aggregator --host h1 --user
// root --password ●●●●●●".
Tree AddAggregatorMessage(const client::AddAggregatorArgs& a) {
  return Words("add-aggregator")
      .Flag("--host", a.Host)
      .Number("--port", a.Port)
      .Text("--user", a.User)
      .Password(a.Password)
      .Plan();
}

Tree AddLeafMessage(const client::AddLeafArgs& a) {
  return Words("add-leaf")
      .Flag("--host", a.Host)
      .Number("--port", a.Port)
      .Text("--user", a.User)
      .Password(a.Password)
      .Number("--availability-group", a.AvailabilityGroup)
      .Plan();
}

Tree BootstrapAggregatorMessage(const client::BootstrapAggregatorArgs& a) {
  return Words("bootstrap-aggregator").Flag("--host", a.Host).Flag("--dravin-id", a.DravinID).Plan();
}

Tree CreateNodeMessage(const client::CreateNodeArgs& a) {
  // A named object rather than one chain, because the password needs its own test at the end.
  Words w("create-node");
  w.Number("--port", a.Port)
      .Text("--bind-address", a.BindAddress)
      .Text("--auditlogsdir", a.AuditlogsDir)
      .Text("--base-install-dir", a.BaseInstallDir)
      .Text("--dravin-config", a.ConfigPath)
      .Text("--datadir", a.DataDir)
      .Text("--plancachedir", a.PlancacheDir)
      .Text("--tracelogsdir", a.TracelogsDir)
      .Switch("--no-start", a.NoStart)
      .Switch("--disable-auto-restart", a.DisableAutoRestart);
  // An empty password is still one the node is given.
  if (a.Password) w.Flag("--password", kMaskedPassword);
  return w.Plan();
}

// Every argument is optional here, so a record with nothing set prints just "Run 'dravinctl
// register-node'". Unlike in create-node, an empty password counts as not given.
Tree RegisterNodeMessage(const client::RegisterNodeArgs& a) {
  return Words("register-node")
      .Text("--dravin-config", a.ConfigPath)
      .Text("--auditlogsdir", a.AuditlogsDir)
      .Text("--datadir", a.DataDir)
      .Text("--plancachedir", a.PlancacheDir)
      .Text("--tracelogsdir", a.TracelogsDir)
      .Number("--port", a.Port)
      .Text("--pid-file", a.PidFile)
      .Password(a.Password)
      .Switch("--force", a.Force)
      .Plan();
}

}  // namespace rigkit::dryrun
