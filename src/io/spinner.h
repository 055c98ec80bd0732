// The progress animation: redraws one line from a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/streams.h"

namespace rigkit::io {

// The frames, shown in this order and repeated.
inline const std::vector<std::string> SpinnerCharset = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void SetWriter(std::shared_ptr<Writer> out);
  // Text drawn after the frame character.
  void SetText(std::string text);
  // Starts drawing; does nothing when already running.
  void Start();
  // Waits for a frame being drawn, erases the last frame and ends the
  // drawing thread; does nothing when not running.
  void Stop();
  [[nodiscard]] bool Running() const;

 private:
  void Run(std::stop_token stop);
  void EraseLocked();

  const std::vector<std::string> frames_;
  const std::chrono::milliseconds interval_;
  std::mutex control_;  // serialises Start and Stop
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::shared_ptr<Writer> out_;
  std::string text_;
  std::size_t last_width_ = 0;
  std::size_t next_ = 0;
  bool running_ = false;
  std::jthread thread_;
};

}  // namespace rigkit::io
