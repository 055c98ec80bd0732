// The operator I/O manager: the one object per process that writes results,
// progress lines, prompts and log lines, and reads the operator's answers.
// Whatever it writes may carry text from outside (names from a repository,
// a host, a cache file): every control character in it but the line feed
// and the tab is written as its escape (util::EscapeControls), so no text
// drives the terminal. Values that must not break a line either are
// escaped by their callers (a quoted %q form, util::EscapeControls).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "io/api.h"
#include "io/sensitive_filter.h"
#include "io/spinner.h"
#include "io/streams.h"

namespace rigkit::io {

class Manager final : public API {
 public:
  // A manager reading answers from `in`, writing output to `out` and log
  // lines to `log`: verbosity 0, human format, interactive, CommitChanges
  // defaulting to no, terminal detection from `out`'s descriptor.
  Manager(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out, std::shared_ptr<Writer> log);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Over the process's standard input, output and error.
  static std::shared_ptr<Manager> NewStd();

  // API
  [[nodiscard]] bool LogEnabled(LogLevel level) const override;
  void LogAt(LogLevel level, const std::source_location& where, std::string_view message) override;
  [[nodiscard]] Status CommitChanges(std::string_view message) override;
  [[nodiscard]] Result<bool> Confirm(std::string_view message, bool default_answer) override;
  [[nodiscard]] Status Fail(std::string_view message) override;
  [[nodiscard]] Status MustCommitChanges(std::string_view message) override;
  [[nodiscard]] Status MustConfirm(std::string_view message) override;
  [[nodiscard]] Status Output(const output::Formatter& record) override;
  [[nodiscard]] Status Println(std::string_view message) override;
  [[nodiscard]] Result<std::string> Prompt(std::string_view message, std::string_view default_text) override;
  [[nodiscard]] Result<std::string> PromptLoop(std::string_view message) override;
  [[nodiscard]] Result<std::string> PromptPassword(std::string_view message) override;
  [[nodiscard]] Status Spin(std::string_view message) override;
  void StopSpin() override;
  [[nodiscard]] Status Succeed(std::string_view message) override;
  void WithInteractive(const std::function<void(bool interactive)>& fn) override;
  void Hide(const std::vector<std::string>& secrets) override;
  void HideFromOut(const std::vector<std::string>& secrets) override;
  void HideFromLog(const std::vector<std::string>& secrets) override;

  // Replaces the output and log streams; terminal detection follows `out`.
  void SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> log);
  // The highest log level written; 0 writes none, above 3 acts as 3.
  void SetVerbosity(int level) { max_log_level_ = level; }
  [[nodiscard]] output::Format GetFormat() const { return format_; }
  void SetFormat(output::Format f) { format_ = f; }
  [[nodiscard]] bool GetInteractive() const { return interactive_; }
  void SetInteractive(bool on) { interactive_ = on; }
  // The answer CommitChanges takes by default (and in JSON/quiet format).
  void SetCommitChanges(bool yes) { commit_changes_ = yes; }
  [[nodiscard]] bool GetCommitChanges() const { return commit_changes_; }
  void SetTTY(bool tty) { tty_ = tty; }
  [[nodiscard]] bool TTY() const { return tty_; }

  // One line of input, its line feed included. End of input before a line
  // feed is ErrEndOfInput.
  [[nodiscard]] Result<std::string> Readline();
  // Writes in every format (callers test the format where the text is human
  // output): stops a running spinner and masks registered secrets. Returns
  // the count of `data` consumed.
  [[nodiscard]] Result<std::size_t> Write(std::string_view data);
  template <class... Args>
  [[nodiscard]] Status Writef(fmt::format_string<Args...> f, Args&&... args) {
    auto n = Write(fmt::format(f, std::forward<Args>(args)...));
    if (!n) return rigkit::Fail(n.error());
    return Ok();
  }
  // One line on the log stream in every format, with registered secrets
  // masked: for problems the operator must see even when standard output
  // carries only a JSON document.
  [[nodiscard]] Status WriteErrorLine(std::string_view line);
  // `text` with every registered secret masked, for text that is encoded
  // (as JSON, say) before it is written, where the encoded form of a secret
  // would no longer match.
  [[nodiscard]] std::string Masked(std::string_view text);

 private:
  [[nodiscard]] Status WriteLocked(std::string_view data);
  [[nodiscard]] Result<std::string> ReadlineLocked();
  [[nodiscard]] Result<std::string> ReadAnswer(std::string_view automatic);
  [[nodiscard]] Status HumanLine(std::string_view prefix, std::string_view message);

  std::mutex lock_;
  std::mutex interactive_lock_;
  std::shared_ptr<Reader> in_;
  std::string in_buf_;  // read ahead of the current line
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> log_;
  Spinner spinner_;
  std::atomic<int> max_log_level_{0};
  std::atomic<output::Format> format_{output::Format::Human};
  std::atomic<bool> interactive_{true};
  std::atomic<bool> commit_changes_{false};
  std::atomic<bool> tty_{false};
  SensitiveDataFilter out_filter_;
  SensitiveDataFilter log_filter_;
};

// The one manager of a process (see Manager's constructor).
[[nodiscard]] std::shared_ptr<Manager> NewManager(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out,
                                                  std::shared_ptr<Writer> log);

}  // namespace rigkit::io
