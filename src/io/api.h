// The operator I/O interface that library code and commands take.
//
// Everything said to the operator and every answer taken from the operator
// goes through one API object per process (the Manager). Log lines carry the
// caller's file and line, captured where Logf/Debugf/Sillyf is called:
//   io.Logf("Connecting to {}", host);
//   io.Debugf("took {} ms", ms);
// The format must be a literal (it is checked at compile time); log text
// built at run time goes through "{}".
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "io/output/format.h"
#include "util/error.h"

namespace rigkit::io {

// 1 the plain log, 2 the debug log, 3 the most detailed log.
enum class LogLevel : int {
  Log = 1,
  Debug = 2,
  Silly = 3,
};

// A checked format string together with the place it was written.
template <class... Args>
struct LogFormat {
  template <class S>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())
      : str(s), location(loc) {}
  fmt::format_string<Args...> str;
  std::source_location location;
};

inline const Error ErrNoInput = Error::Sentinel("No input to prompt loop");
// Declined confirmations: printable records, so a command returning one
// unwrapped ends with exit code 2 and the record printed in the run's format.
inline const Error ErrNoConfirm = output::NewFormattedError("Changes aborted");
inline const Error ErrNoConfirmJSON = output::NewFormattedError(
    "Changes aborted. --json must be used with --yes to skip user prompts and procceed with changes.");
inline const Error ErrNoConfirmQuiet = output::NewFormattedError(
    "Changes aborted. --quiet must be used with --yes to skip user prompts and procceed with changes.");
// End of input while a question waits for its answer.
inline const Error ErrEndOfInput = Error::Sentinel("EOF");

// Logging only (for code that needs nothing else).
class Logger {
 public:
  virtual ~Logger() = default;

  // Whether a line of `level` would be written; lets callers skip formatting.
  [[nodiscard]] virtual bool LogEnabled(LogLevel level) const = 0;
  // Writes one log line of `level` for the caller at `where`. Never fails.
  virtual void LogAt(LogLevel level, const std::source_location& where, std::string_view message) = 0;

  template <class... Args>
  void Logf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LogLevel::Log, f, std::forward<Args>(args)...);
  }

 protected:
  template <class... Args>
  void Emit(LogLevel level, const LogFormat<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!LogEnabled(level)) return;
    LogAt(level, f.location, fmt::format(f.str, std::forward<Args>(args)...));
  }
};

class API : public Logger {
 public:
  // Asks whether to continue with the changes just shown; a refusal is
  // ErrNoConfirm / ErrNoConfirmJSON / ErrNoConfirmQuiet by format.
  [[nodiscard]] virtual Status CommitChanges(std::string_view message) = 0;
  // A yes/no question with a default answer.
  [[nodiscard]] virtual Result<bool> Confirm(std::string_view message, bool default_answer) = 0;
  // "✘ <message>" progress line in human format; reports, does not fail.
  [[nodiscard]] virtual Status Fail(std::string_view message) = 0;
  // An acknowledgement with only a yes answer.
  [[nodiscard]] virtual Status MustCommitChanges(std::string_view message) = 0;
  [[nodiscard]] virtual Status MustConfirm(std::string_view message) = 0;
  // Prints a record in the current format; nothing for ErrUnsupportedFormat.
  [[nodiscard]] virtual Status Output(const output::Formatter& record) = 0;
  // Plain progress line in human format.
  [[nodiscard]] virtual Status Println(std::string_view message) = 0;
  // Free-text question; a bare Enter gives `default_text`.
  [[nodiscard]] virtual Result<std::string> Prompt(std::string_view message, std::string_view default_text) = 0;
  // Free-text question that must be answered; ErrNoInput when none can be.
  [[nodiscard]] virtual Result<std::string> PromptLoop(std::string_view message) = 0;
  // Question answered without echo; the answer has no line end.
  [[nodiscard]] virtual Result<std::string> PromptPassword(std::string_view message) = 0;
  // Starts or retitles the progress animation.
  [[nodiscard]] virtual Status Spin(std::string_view message) = 0;
  virtual void StopSpin() = 0;
  // "✓ <message>" progress line in human format.
  [[nodiscard]] virtual Status Succeed(std::string_view message) = 0;
  // Runs `fn` in a section that may talk to the terminal directly; `fn`
  // receives whether the run is interactive. Sections never overlap.
  virtual void WithInteractive(const std::function<void(bool interactive)>& fn) = 0;

  // Registers secrets, replaced by "*****" wherever they appear in output
  // (Hide, HideFromOut) and in log messages (Hide, HideFromLog). Empty
  // strings are ignored.
  virtual void Hide(const std::vector<std::string>& secrets) = 0;
  virtual void HideFromOut(const std::vector<std::string>& secrets) = 0;
  virtual void HideFromLog(const std::vector<std::string>& secrets) = 0;

  template <class... Args>
  void Debugf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LogLevel::Debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Sillyf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LogLevel::Silly, f, std::forward<Args>(args)...);
  }
};

}  // namespace rigkit::io
