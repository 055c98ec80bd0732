// The selectable catalogue behind the collector and checker commands: the
// identifiers with their descriptions and default-selection flags, the
// selection flags, the selection rule, the help table, and the collectors'
// options set with --opt.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/pflag.h"
#include "util/string_set.h"

namespace CLI {
class App;
}

namespace rigkit::io {
class Manager;
}

namespace rigkit::report::schema {

// Checks one option value; an error refuses it.
using OptValidateFunc = std::function<Status(std::string_view value)>;

// One option of one collector. Every value is text.
struct Opt {
  std::string Namespace;  // the identifier of the collector that owns it
  std::string Name;
  std::string Help;
  std::string Default;
  OptValidateFunc Validate;  // may be empty

  void SetNamespace(std::string ns) { Namespace = std::move(ns); }
};

// The values of one collector's options: name -> value.
using OptValues = std::map<std::string, std::string>;

// Every option of a catalogue with the values given on the command line.
// It is the value of the --opt flag ("namespace.name=value[,...]").
class OptSet final : public util::PflagValue {
 public:
  // Adds an option after checking it; the first failed check is the error.
  [[nodiscard]] Status Add(Opt opt);
  // Parses one --opt text. Items before the first bad one stay stored.
  [[nodiscard]] Status Set(std::string_view text) override;
  // Every option as "ns.name=value" (the stored value, else the default),
  // sorted and joined with ","; the form Set reads back.
  std::string String() const override;
  std::string Type() const override { return "key=value"; }
  // The values of one namespace; empty for a namespace without options.
  OptValues GetValues(std::string_view ns) const;

 private:
  std::vector<Opt> opts_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
};

class Registry {
 public:
  // NewRegistry: `name` is the catalogue's noun ("collector"), `action` its
  // verb ("Collect"), `needOptsFlag` whether --opt exists.
  Registry(std::string name, std::string action, bool needOptsFlag);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Files one identifier. Its conditions go to the invariant hook, which
  // does not stop anything: a faulty entry is still filed.
  void Register(const std::string& id, const std::string& description, bool excludedByDefault,
                bool requiredByDefault, bool validForPreinstall, const std::vector<Opt>& opts);

  // Adds --all, --validate-env, --include, --exclude, --only and, when the
  // catalogue has options, --opt. The registry must outlive the flags.
  void AddFlags(CLI::App& app);

  // After parsing: an unknown --only identifier is an error; unknown
  // --include and --exclude identifiers are dropped, with a WARNING line in
  // human format.
  [[nodiscard]] Status ValidateFlags(io::Manager& io);

  // The selected identifiers.
  util::StringSet Selected() const;
  // The arguments that reproduce the selection and the option values.
  std::vector<std::string> Flags() const;
  // The table of identifiers for the long help; empty without identifiers.
  std::string Help() const;

  const std::string& CollectionName() const { return collection_name_; }
  const util::StringSet& IDs() const { return ids_; }
  const std::map<std::string, std::string>& Descriptions() const { return descriptions_; }

  bool All = false;
  bool ValidateEnv = false;
  util::StringSet Include = util::NewStringSet();
  util::StringSet Exclude = util::NewStringSet();
  util::StringSet Only = util::NewStringSet();
  OptSet Opts;

 private:
  util::StringSet ids_ = util::NewStringSet();
  util::StringSet excluded_ids_ = util::NewStringSet();
  util::StringSet required_ids_ = util::NewStringSet();
  util::StringSet preinstall_ids_ = util::NewStringSet();
  std::map<std::string, std::string> descriptions_;
  std::string collection_name_;
  std::string collection_action_;
  bool need_opts_flag_;
  // The flag values bound to the sets above, kept for the flags' lifetime.
  std::vector<std::unique_ptr<util::PflagStringSet>> set_flags_;
};

// A fresh registry (see Registry's constructor).
std::unique_ptr<Registry> NewRegistry(std::string name, std::string action, bool needOptsFlag);

// The flag and each member of the set, in sorted order; nothing for an
// absent set.
std::vector<std::string> StringSetToFlags(const util::StringSet* set, const std::string& flag);

}  // namespace rigkit::report::schema
