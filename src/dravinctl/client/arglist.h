// Building dravinctl argument lists, and reading its records. Internal to
// the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace rigkit::dravinctl::client {

class ArgList {
 public:
  explicit ArgList(std::string subcommand) { args_.push_back(std::move(subcommand)); }

  // Adds a flag and its value as two arguments.
  ArgList& Flag(const std::string& flag, const std::string& value) {
    args_.push_back(flag);
    args_.push_back(value);
    return *this;
  }
  // Adds a flag with a text value when the text is not empty.
  ArgList& Text(const std::string& flag, const std::string& value) {
    if (!value.empty()) Flag(flag, value);
    return *this;
  }
  // Adds a flag with a decimal value when the number is not 0.
  ArgList& Number(const std::string& flag, std::int64_t value) {
    if (value != 0) Flag(flag, std::to_string(value));
    return *this;
  }
  // Adds the IDs joined with "," when there are any.
  ArgList& IDs(const std::vector<std::string>& ids) {
    if (ids.empty()) return *this;
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
    return Flag("--dravin-id", joined);
  }
  // Adds a bare switch when set.
  ArgList& Switch(const std::string& flag, bool set) {
    if (set) args_.push_back(flag);
    return *this;
  }

  const std::vector<std::string>& Args() const { return args_; }

 private:
  std::vector<std::string> args_;
};

// The record of type R in dravinctl's JSON output, or the run's failure.
template <class R>
Result<R> DecodeRecord(const Result<std::string>& out) {
  if (!out) return Fail(out.error());
  R rec;
  if (Status st = rec.UnmarshalJSON(*out); !st) return Fail(st.error());
  return rec;
}

}  // namespace rigkit::dravinctl::client
