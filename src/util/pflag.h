// The suite's own flag value types.
//
// The command-line parser sees every type through PflagValue: Set is called
// once per occurrence of the flag, in command-line order, with its text; a
// failed Set leaves the value as it was and its error is reported with the
// flag's name. String is shown as the default in help, Type after the name.
// util/pflag_cli11.h binds a value to a CLI11 option (include it only in
// command translation units).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/glob.h"
#include "util/string_set.h"
#include "util/time_text.h"

namespace rigkit::util {

class FileSystem;

class PflagValue {
 public:
  virtual ~PflagValue() = default;
  [[nodiscard]] virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

// A decimal integer (optional sign) that remembers whether it was given.
class PflagOptionalInt final : public PflagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "INT"; }
  bool IsSet() const { return set_; }
  std::int64_t Value() const { return value_; }

 private:
  bool set_ = false;
  std::int64_t value_ = 0;
};

// A number above 0; Value() 0 means not given. 0 or less fails with
// "positive number expected".
class PflagPositiveInt final : public PflagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "POSITIVE_INTEGER"; }
  std::int64_t Value() const { return value_; }

 private:
  std::int64_t value_ = 0;
};

// A glob pattern (util/glob.h). Match before Set is a programming error
// that stops the program; callers test IsSet first.
class PflagGlob final : public PflagValue {
 public:
  Status Set(std::string_view text) override;
  // The pattern with each of * ? \ [ ] { } preceded by a backslash.
  std::string String() const override;
  std::string Type() const override { return "GLOB"; }
  bool IsSet() const { return glob_.has_value(); }
  bool Match(std::string_view text) const;

 private:
  std::optional<Glob> glob_;
  std::string pattern_;
};

// Any text, the empty one included; tells a flag given empty from a flag
// not given.
class PflagRequiredString final : public PflagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override { return value_; }
  std::string Type() const override { return "STRING"; }
  bool IsSet() const { return set_; }
  const std::string& Value() const { return value_; }

 private:
  bool set_ = false;
  std::string value_;
};

// An existing file, examined on the bound file system (the operating
// system's until SetFs), stored in its absolute, cleaned form.
class PflagFilePath final : public PflagValue {
 public:
  // Binds the file system that Set examines paths on; returns *this.
  PflagFilePath& SetFs(FileSystem& fs) {
    fs_ = &fs;
    return *this;
  }
  Status Set(std::string_view text) override;
  std::string String() const override { return path_; }
  std::string Type() const override { return "FILE_PATH"; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  FileSystem* fs_ = nullptr;
};

// An existing directory, as PflagFilePath.
class PflagDirPath final : public PflagValue {
 public:
  PflagDirPath& SetFs(FileSystem& fs) {
    fs_ = &fs;
    return *this;
  }
  Status Set(std::string_view text) override;
  std::string String() const override { return path_; }
  std::string Type() const override { return "DIRECTORY_PATH"; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  FileSystem* fs_ = nullptr;
};

// Any non-empty path, stored absolute and cleaned without examining it.
class PflagAbsPath final : public PflagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override { return path_; }
  std::string Type() const override { return "ABSOLUTE_PATH"; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port, 1 to 65535; Int() 0 means not given.
class PflagPort final : public PflagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "PORT"; }
  int Int() const { return port_; }

 private:
  int port_ = 0;
};

// Adds to a bound StringSet: a text with commas is split at each comma and
// every piece, trimmed of white space, is added (empty pieces too); a text
// without a comma is added unchanged. Never fails, never removes.
class PflagStringSet final : public PflagValue {
 public:
  explicit PflagStringSet(StringSet& set) : set_(&set) {}
  Status Set(std::string_view text) override;
  // The members joined with ", ", in the set's order.
  std::string String() const override;
  std::string Type() const override { return "VALUES"; }

  StringSet& Strings() { return *set_; }
  const StringSet& Strings() const { return *set_; }
  bool Has(std::string_view s) const { return set_->Has(s); }
  std::size_t Size() const { return set_->Size(); }
  std::optional<std::vector<std::string>> Elements() const { return set_->Elements(); }

 private:
  StringSet* set_;
};

inline PflagStringSet NewPflagStringSet(StringSet& set) { return PflagStringSet(set); }

// A node identifier, trimmed; shorter than MinLength (0 means 10) fails with
// "dravin-id must be at least %d characters".
class PflagDravinID final : public PflagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override { return id_; }
  std::string Type() const override { return "DravinID"; }
  bool IsSet() const { return set_; }
  const std::string& ID() const { return id_; }

  int MinLength = 0;

 private:
  std::string id_;
  bool set_ = false;
};

// An instant: one of the date forms of util/time_text.h (a text without a
// zone in local time), else a duration from now ("-1h" an hour ago).
class PflagTime final : public PflagValue {
 public:
  Status Set(std::string_view text) override;
  // Empty when not set, else RFC 3339 in the local time zone.
  std::string String() const override;
  std::string Type() const override { return "TIME"; }
  bool IsSet() const { return set_; }
  TimePoint Time() const { return time_; }

 private:
  TimePoint time_{};
  bool set_ = false;
};

}  // namespace rigkit::util
