// An I/O that does nothing: what the in-process collection of the
// management host talks to, so none of its lines reach the operator.
#pragma once

#include "io/api.h"

namespace rigkit::report::cmd {

class NoOp final : public io::API {
 public:
  bool LogEnabled(io::LogLevel) const override { return false; }
  void LogAt(io::LogLevel, const std::source_location&, std::string_view) override {}
  Status CommitChanges(std::string_view) override { return Ok(); }
  Result<bool> Confirm(std::string_view, bool) override { return false; }
  Status Fail(std::string_view) override { return Ok(); }
  Status MustCommitChanges(std::string_view) override { return Ok(); }
  Status MustConfirm(std::string_view) override { return Ok(); }
  Status Output(const io::output::Formatter&) override { return Ok(); }
  Status Println(std::string_view) override { return Ok(); }
  Result<std::string> Prompt(std::string_view, std::string_view) override { return std::string(); }
  Result<std::string> PromptLoop(std::string_view) override { return std::string(); }
  Result<std::string> PromptPassword(std::string_view) override { return std::string(); }
  Status Spin(std::string_view) override { return Ok(); }
  void StopSpin() override {}
  Status Succeed(std::string_view) override { return Ok(); }
  void WithInteractive(const std::function<void(bool)>&) override {}
  void Hide(const std::vector<std::string>&) override {}
  void HideFromOut(const std::vector<std::string>&) override {}
  void HideFromLog(const std::vector<std::string>&) override {}
};

// The one shared value.
NoOp& NoOpIO();

}  // namespace rigkit::report::cmd
