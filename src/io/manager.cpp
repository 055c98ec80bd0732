/*
 * Talks to the operator through one object: questions, records and progress lines go out, answers
 * come back through a line buffer. Except for the spinner's own text, output passes through
 * WriteLocked, which stops the spinner, masks secrets, then escapes control characters; log lines
 * are masked and escaped on their way to a separate stream. lock_ guards the streams, filters,
 * spinner and input buffer, while settings are atomics read without it. lock_ is not recursive, so
 * code already holding it must call WriteLocked or ReadlineLocked, not Write or Readline.
 */
#include "io/manager.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/printable.h"

namespace rigkit::io {
namespace {

// Size of one read, not a limit on line length: longer lines collect in in_buf_ over several
// reads.
constexpr std::size_t kReadBuffer = 4096;
constexpr auto kSpinInterval = std::chrono::milliseconds(100);

// The result is a view into `s` and must not outlive it. For " y\n" both searches stop at index 1,
// which gives "y"; text of nothing but white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character pass through intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view LevelPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "Debug ";
    case LogLevel::Silly: return "Silly ";
    default: return "";
  }
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The formatted text is 19 characters for a four-digit year, well inside the buffer. localtime_r
// fills the caller's tm, so no static buffer is shared between threads.
std::string LocalDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::array<char, 32> buf{};
  const auto n = std::strftime(buf.data(), buf.size(), "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf.data(), n);
}

// Restores saved terminal settings when it goes out of scope.
class TerminalMode {
 public:
  TerminalMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  // Acts once: done_ is set before the attempt, so a failed restore is reported here and not tried
  // again by the destructor.
  Status Restore() {
    if (done_) return Ok();
    done_ = true;
    if (::tcsetattr(fd_, TCSANOW, &saved_) != 0) {
      return rigkit::Fail(Errorf("restoring terminal settings: {}", std::strerror(errno)));
    }
    return Ok();
  }
  // Covers the early returns, where there is no way left to report a failure; call Restore
  // directly when the error matters.
  ~TerminalMode() { (void)Restore(); }

 private:
  int fd_;
  termios saved_;
  bool done_ = false;
};

}  // namespace

Manager::Manager(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out, std::shared_ptr<Writer> log)
    : in_(std::move(in)), spinner_(SpinnerCharset, kSpinInterval) {
  // Runs in the body because SetOutput hands the writer to spinner_, which has to be constructed
  // by then.
  SetOutput(std::move(out), std::move(log));
}

Manager::~Manager() { spinner_.Stop(); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out,
                                    std::shared_ptr<Writer> log) {
  return std::make_shared<Manager>(std::move(in), std::move(out), std::move(log));
}

std::shared_ptr<Manager> Manager::NewStd() {
  return std::make_shared<Manager>(std::make_shared<FdReader>(STDIN_FILENO), std::make_shared<FdWriter>(STDOUT_FILENO),
                                   std::make_shared<FdWriter>(STDERR_FILENO));
}

void Manager::SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> log) {
  std::lock_guard lock(lock_);
  out_ = std::move(out);
  log_ = std::move(log);
  spinner_.SetWriter(out_);
  // A null writer, or one with a negative descriptor, counts as no terminal. This overwrites any
  // earlier SetTTY, so SetTTY has to come after SetOutput to last.
  const int fd = out_ ? out_->Fd() : -1;
  tty_ = fd >= 0 && ::isatty(fd) == 1;
}

// ---- logging ----

bool Manager::LogEnabled(LogLevel level) const { return max_log_level_ >= static_cast<int>(level); }

void Manager::LogAt(LogLevel level, const std::source_location& where, std::string_view message) {
  // Emit has already checked the level, but LogAt is public and can be called directly.
  if (!LogEnabled(level)) return;
  std::lock_guard lock(lock_);
  std::string line(LevelPrefix(level));
  line += LocalDateTime();
  line += ' ';
  line += fmt::format("{}:{} ", BaseName(where.file_name()), where.line());
  // Masking comes before escaping: a secret holding a control character would no longer match once
  // that character is written as its escape.
  line += util::EscapeControls(log_filter_.Hide(message), true);
  if (line.empty() || line.back() != '\n') line += '\n';
  // The animation pauses so that its frames do not mix with the log line, and resumes only if it
  // was running. WriteLocked differs: it leaves the spinner stopped.
  const bool spinning = spinner_.Running();
  if (spinning) spinner_.Stop();
  // A failed write is dropped, since logging has no way to report errors to its caller.
  if (log_) (void)log_->Write(line);
  if (spinning) spinner_.Start();
}

// ---- secrets ----

void Manager::Hide(const std::vector<std::string>& secrets) {
  std::lock_guard lock(lock_);
  for (const auto& s : secrets) {
    out_filter_.Add(s);
    log_filter_.Add(s);
  }
}

void Manager::HideFromOut(const std::vector<std::string>& secrets) {
  std::lock_guard lock(lock_);
  for (const auto& s : secrets) out_filter_.Add(s);
}

void Manager::HideFromLog(const std::vector<std::string>& secrets) {
  std::lock_guard lock(lock_);
  for (const auto& s : secrets) log_filter_.Add(s);
}

// ---- raw input and output ----

Status Manager::WriteLocked(std::string_view data) {
  // The caller must hold lock_. The spinner stops even when there is no output stream, in which
  // case the text is discarded and the call succeeds.
  spinner_.Stop();
  if (!out_) return Ok();
  // Secrets are matched in the text as given, before its escapes.
  return out_->Write(util::EscapeControls(out_filter_.Hide(data), true));
}

Result<std::size_t> Manager::Write(std::string_view data) {
  std::lock_guard lock(lock_);
  if (auto st = WriteLocked(data); !st) return rigkit::Fail(st.error());
  // Counts the input, not the bytes written, which masking and escaping can change: an
  // eight-character secret goes out as the five characters "*****".
  return data.size();
}

Status Manager::WriteErrorLine(std::string_view line) {
  std::lock_guard lock(lock_);
  spinner_.Stop();
  if (!log_) return Ok();
  // Shown to the operator like output, written where log lines go: both
  // filters apply.
  std::string text = util::EscapeControls(out_filter_.Hide(log_filter_.Hide(line)), true);
  if (text.empty() || text.back() != '\n') text += '\n';
  return log_->Write(text);
}

std::string Manager::Masked(std::string_view text) {
  std::lock_guard lock(lock_);
  // Applies the filters in the same order as WriteErrorLine but escapes nothing; that is left to
  // whichever write follows.
  return out_filter_.Hide(log_filter_.Hide(text));
}

// The caller must hold lock_. One read may bring several lines: from "y\nno\n" this returns "y\n"
// and keeps "no\n" in in_buf_ for the next call, so input must not be read from in_ around this
// buffer.
Result<std::string> Manager::ReadlineLocked() {
  std::array<char, kReadBuffer> chunk{};
  while (true) {
    if (const auto nl = in_buf_.find('\n'); nl != std::string::npos) {
      std::string line = in_buf_.substr(0, nl + 1);
      in_buf_.erase(0, nl + 1);
      return line;
    }
    if (!in_) return rigkit::Fail(ErrEndOfInput);
    auto n = in_->Read(chunk);
    if (!n) return rigkit::Fail(n.error());
    // An unfinished last line is not returned as an answer; its bytes stay in in_buf_.
    if (*n == 0) return rigkit::Fail(ErrEndOfInput);
    in_buf_.append(chunk.data(), *n);
  }
}

Result<std::string> Manager::Readline() {
  // Held through the blocking read, so output and log lines from other threads wait until the
  // operator's line has arrived.
  std::lock_guard lock(lock_);
  return ReadlineLocked();
}

// Interactive: the operator's line. Otherwise the automatic answer is
// echoed so the transcript shows what was chosen, and taken as the line.
Result<std::string> Manager::ReadAnswer(std::string_view automatic) {
  // Must branch before taking lock_, because Readline locks it itself.
  if (interactive_) return Readline();
  std::lock_guard lock(lock_);
  if (auto st = WriteLocked(automatic); !st) return rigkit::Fail(st.error());
  return std::string(automatic);
}

// ---- questions ----

Result<bool> Manager::Confirm(std::string_view message, bool default_answer) {
  // JSON and quiet runs take the default without printing a question, which would otherwise mix
  // with the record on the output stream.
  if (format_ != output::Format::Human) return default_answer;
  std::string options = default_answer ? "[Y/n]: " : "[y/N]: ";
  if (!interactive_) {
    options += default_answer ? "\nAutomatically selected yes, non-interactive mode enabled\n"
                              : "\nAutomatically selected no, non-interactive mode enabled\n";
  }
  // Only an interactive run can go round again: the automatic "\n" matches the default on the
  // first pass.
  while (true) {
    if (auto st = Writef("{} {}", message, options); !st) return rigkit::Fail(st.error());
    auto line = ReadAnswer("\n");
    if (!line) return rigkit::Fail(line.error());
    // The line feed stays on and nothing is trimmed before matching: "YES\n" becomes "yes\n" and
    // is accepted, while " y\n" is asked again. TrimSpace serves only the error text.
    const std::string answer = Lower(*line);
    if (answer == "\n") return default_answer;
    if (answer == "y\n" || answer == "yes\n") return true;
    if (answer == "n\n" || answer == "no\n") return false;
    if (auto st = Writef("\nInvalid input `{}`, please enter either `y` or `n`\n", TrimSpace(answer)); !st) {
      return rigkit::Fail(st.error());
    }
  }
}

Status Manager::CommitChanges(std::string_view message) {
  // In JSON and quiet format Confirm hands commit_changes_ straight back, so that setting alone
  // decides there; in human format it is the default offered.
  auto yes = Confirm(message, commit_changes_);
  if (!yes) return rigkit::Fail(yes.error());
  if (*yes) return Ok();
  switch (format_.load()) {
    case output::Format::JSON: return rigkit::Fail(ErrNoConfirmJSON);
    case output::Format::Quiet: return rigkit::Fail(ErrNoConfirmQuiet);
    default: return rigkit::Fail(ErrNoConfirm);
  }
}

Status Manager::MustConfirm(std::string_view message) {
  if (format_ != output::Format::Human) return Ok();
  std::string options = "[y]: ";
  if (!interactive_) options += "\nAutomatically selected yes, non-interactive mode enabled\n";
  while (true) {
    if (auto st = Writef("{} {}", message, options); !st) return st;
    // The automatic answer has to be one the check below accepts, or a non-interactive run would
    // loop forever. A bare Enter is not accepted, as this question has no default.
    auto line = ReadAnswer("y\n");
    if (!line) return rigkit::Fail(line.error());
    const std::string answer = Lower(*line);
    if (answer == "y\n" || answer == "yes\n") return Ok();
    if (auto st = Writef("\nInvalid input `{}`, please enter `y` to continue\n", TrimSpace(answer)); !st) return st;
  }
}

Status Manager::MustCommitChanges(std::string_view message) { return MustConfirm(message); }

Result<std::string> Manager::Prompt(std::string_view message, std::string_view default_text) {
  if (format_ != output::Format::Human) return std::string(default_text);
  if (auto st = Writef("{} [{}]: ", message, default_text); !st) return rigkit::Fail(st.error());
  auto line = ReadAnswer("\n");
  if (!line) return rigkit::Fail(line.error());
  if (*line == "\n") return std::string(default_text);
  return std::string(TrimSpace(*line));
}

Result<std::string> Manager::PromptLoop(std::string_view message) {
  if (format_ != output::Format::Human || !interactive_) return rigkit::Fail(ErrNoInput);
  // Starts as a bare Enter so that the question is asked at least once.
  std::string line = "\n";
  while (line == "\n") {
    if (auto st = Writef("{}: ", message); !st) return rigkit::Fail(st.error());
    auto got = Readline();
    if (!got) return rigkit::Fail(got.error());
    line = std::move(*got);
  }
  return std::string(TrimSpace(line));
}

Result<std::string> Manager::PromptPassword(std::string_view message) {
  if (format_ != output::Format::Human || !interactive_) return rigkit::Fail(ErrNoInput);
  auto prompt = [&] { return Writef("{}: ", message); };

  const int fd = in_ ? in_->Fd() : -1;
  termios saved{};
  // With no descriptor there is no echo to turn off: the prompt is shown and an empty password
  // returned without reading any input. The same goes for a descriptor that is not a terminal,
  // below.
  if (fd < 0) {
    if (auto st = prompt(); !st) return rigkit::Fail(st.error());
    return std::string();
  }
  if (::tcgetattr(fd, &saved) != 0) {
    if (errno == ENOTTY || errno == EINVAL) {
      if (auto st = prompt(); !st) return rigkit::Fail(st.error());
      return std::string();
    }
    return rigkit::Fail(Errorf("reading terminal settings: {}", std::strerror(errno)));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ICANON delivers input by whole lines, ISIG keeps Ctrl-C working, and ECHONL still shows the
  // Enter so later output starts on a new line. ICRNL turns a carriage return into the line feed
  // Readline waits for.
  quiet.c_lflag |= ICANON | ISIG | ECHONL;
  quiet.c_iflag |= ICRNL;
  // Created before the settings change, so every return from here on puts the saved ones back.
  TerminalMode mode(fd, saved);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return rigkit::Fail(Errorf("setting terminal settings: {}", std::strerror(errno)));
  }
  // Echo goes off before the prompt shows: whoever answers as soon as the
  // prompt appears (an operator typing fast, a script) must not see the
  // password printed back.
  if (auto st = prompt(); !st) return rigkit::Fail(st.error());
  auto line = Readline();
  // Restored before either result is looked at; if both the read and the restore failed, the read
  // error is the one returned.
  auto restored = mode.Restore();
  if (!line) return rigkit::Fail(line.error());
  if (!restored) return rigkit::Fail(restored.error());
  // The line end is the operator's Enter, never part of the password.
  std::string password = std::move(*line);
  // Removes one line end at most, so "pw \r\n" gives "pw " with its space kept, unlike the trimmed
  // answer of Prompt.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// ---- progress ----

Status Manager::HumanLine(std::string_view prefix, std::string_view message) {
  if (format_ != output::Format::Human) return Ok();
  return Writef("{}{}\n", prefix, message);
}

Status Manager::Println(std::string_view message) { return HumanLine("", message); }
Status Manager::Succeed(std::string_view message) { return HumanLine("✓ ", message); }
Status Manager::Fail(std::string_view message) { return HumanLine("✘ ", message); }

Status Manager::Spin(std::string_view message) {
  if (format_ != output::Format::Human) return Ok();
  std::lock_guard lock(lock_);
  // Without a terminal there is nothing to animate, so each call writes its message as an ordinary
  // line.
  if (!tty_) {
    std::string line(message);
    line += '\n';
    return WriteLocked(line);
  }
  // The spinner redraws its line on its own; the text must not.
  spinner_.SetText(" " + util::EscapeControls(out_filter_.Hide(message)));
  spinner_.Start();
  return Ok();
}

void Manager::StopSpin() {
  std::lock_guard lock(lock_);
  spinner_.Stop();
}

Status Manager::Output(const output::Formatter& record) {
  // Formatted before lock_ is taken, so a record may log while it builds its text without blocking
  // on this manager.
  auto bytes = record.Format(format_);
  if (!bytes) {
    if (Is(bytes.error(), output::ErrUnsupportedFormat)) return Ok();
    return rigkit::Fail(bytes.error());
  }
  std::lock_guard lock(lock_);
  return WriteLocked(*bytes);
}

void Manager::WithInteractive(const std::function<void(bool interactive)>& fn) {
  if (!interactive_) {
    fn(false);
    return;
  }
  // A separate mutex from lock_, so `fn` can still print, log and prompt through this manager.
  // StopSpin takes lock_ inside the section, so never enter a section while holding lock_, nor
  // open one from within `fn`.
  std::lock_guard section(interactive_lock_);
  StopSpin();
  fn(true);
}

}  // namespace rigkit::io
