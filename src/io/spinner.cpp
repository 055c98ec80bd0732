/*
 * Animates a single terminal line from a background thread: each pass of Run backs over the
 * previous frame, draws the next and waits out the interval or a stop request. Drawing state is
 * guarded by mu_, while control_, taken first, keeps Start and Stop from interleaving.
 */
#include "io/spinner.h"

#include "io/output/display_width.h"

namespace rigkit::io {
namespace {
constexpr std::string_view kWhite = "\x1b[37m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kClearToEnd = "\x1b[K";
}  // namespace

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : frames_(std::move(frames)), interval_(interval) {}

Spinner::~Spinner() { Stop(); }

void Spinner::SetWriter(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Spinner::SetText(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

void Spinner::Start() {
  std::lock_guard control(control_);
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void Spinner::Stop() {
  std::lock_guard control(control_);
  {
    // Run needs mu_ to finish, so it is released before the join; control_ stays held, so no Start
    // can replace thread_ meanwhile.
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  EraseLocked();
}

bool Spinner::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Spinner::EraseLocked() {
  if (last_width_ == 0 || !out_) return;
  std::string erase(last_width_, '\b');
  erase += kClearToEnd;
  (void)out_->Write(erase);
  last_width_ = 0;
}

void Spinner::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    EraseLocked();
    const std::string& ch = frames_[next_];
    // Needs at least one frame; with ten, index 9 wraps to 0.
    next_ = (next_ + 1) % frames_.size();
    std::string frame;
    frame += kWhite;
    frame += ch;
    frame += kReset;
    frame += text_;
    frame += ' ';
    if (out_ && out_->Write(frame)) last_width_ = output::DisplayWidth(frame);
    // The predicate is constantly false, so only the timeout or stop request ends this wait; mu_
    // is free meanwhile.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace rigkit::io
