/*
 * Keeps a catalogue of identifiers and turns command-line flags into a selection from it. Register
 * fills the identifier sets and files options under their identifier as namespace; AddFlags binds
 * the public flag fields to a CLI11 app, and parsing writes into them. ValidateFlags has to follow
 * parsing, since it checks those fields against the catalogue and removes unknown names from two
 * of them. Selected then combines the sets, while Flags turns the same fields back into arguments.
 */
#include "report/schema/registry.h"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "io/manager.h"
#include "io/output/table.h"
#include "report/schema/identifier.h"
#include "util/commander/text.h"
#include "util/invariant.h"
#include "util/pflag_cli11.h"
#include "util/text.h"

namespace rigkit::report::schema {
namespace {

// The width the description column is wrapped at in the help table.
constexpr std::size_t kDescriptionWidth = 80;

// Gives messages, arguments and table rows a stable order; if the elements cannot be had, the set
// counts as empty.
std::vector<std::string> sorted(const util::StringSet& set) {
  auto items = set.Elements().value_or(std::vector<std::string>{});
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace

// The option is stored only after the last check, so a failure leaves the set as it was.
Status OptSet::Add(Opt opt) {
  if (opt.Namespace.empty()) return Fail(Error("option must have a namespace"));
  if (!IsIdentifier(opt.Namespace)) return Fail(Errorf("`{}` must be camelCase", opt.Namespace));
  if (opt.Name.empty()) return Fail(Error("option must have a name"));
  if (!IsIdentifier(opt.Name)) return Fail(Errorf("`{}` must be camelCase", opt.Name));
  if (opt.Help.empty()) return Fail(Errorf("Help must be defined for option {}.{}", opt.Namespace, opt.Name));
  if (opt.Default.empty()) return Fail(Errorf("Default must be defined for option {}.{}", opt.Namespace, opt.Name));
  // String and GetValues hand out the default without validating it again, so it must pass here
  // the check that Set applies to given values.
  if (opt.Validate) {
    if (auto v = opt.Validate(opt.Default); !v) {
      return Fail(Wrapf(v.error(), "The default value of option {}.{} doesn't pass its own validation", opt.Namespace,
                        opt.Name));
    }
  }
  // Uniqueness is by the pair: `disk.depth` and `logs.depth` can coexist, a second `disk.depth`
  // cannot.
  for (const auto& o : opts_) {
    if (o.Namespace == opt.Namespace && o.Name == opt.Name) {
      return Fail(Errorf("Option {}.{} is not unique", opt.Namespace, opt.Name));
    }
  }
  opts_.push_back(std::move(opt));
  return Ok();
}

// Commas separate items before `=` is looked at, so a value cannot contain either character.
// Values add up over repeated calls, and the last one wins: `disk.depth=3,disk.depth=5` leaves 5.
Status OptSet::Set(std::string_view text) {
  static const Error parseError("parse error: must be a string of format namespace.key=value");
  for (const auto& item : util::SplitText(text, ',')) {
    auto kv = util::SplitText(item, '=');
    if (kv.size() != 2) return Fail(parseError);
    auto key = util::SplitText(kv[0], '.');
    if (key.size() != 2) return Fail(parseError);
    std::string ns = util::TrimSpace(key[0]), name = util::TrimSpace(key[1]), value = util::TrimSpace(kv[1]);
    auto it = std::find_if(opts_.begin(), opts_.end(), [&](const Opt& o) { return o.Namespace == ns && o.Name == name; });
    if (it == opts_.end()) return Fail(Errorf("no option found for `{}.{}`", ns, name));
    if (it->Validate) {
      if (auto v = it->Validate(value); !v) return v;
    }
    values_[{ns, name}] = value;
  }
  return Ok();
}

// Walks opts_ rather than values_, so options left at their default appear too. The text is empty
// only when no option is registered, which Flags relies on.
std::string OptSet::String() const {
  std::vector<std::string> items;
  for (const auto& o : opts_) {
    auto it = values_.find({o.Namespace, o.Name});
    items.push_back(fmt::format("{}.{}={}", o.Namespace, o.Name, it != values_.end() ? it->second : o.Default));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ",";
    out += i;
  }
  return out;
}

OptValues OptSet::GetValues(std::string_view ns) const {
  OptValues out;
  for (const auto& o : opts_) {
    if (o.Namespace != ns) continue;
    auto it = values_.find({o.Namespace, o.Name});
    out[o.Name] = it != values_.end() ? it->second : o.Default;
  }
  return out;
}

Registry::Registry(std::string name, std::string action, bool needOptsFlag)
    : collection_name_(std::move(name)), collection_action_(std::move(action)), need_opts_flag_(needOptsFlag) {}

std::unique_ptr<Registry> NewRegistry(std::string name, std::string action, bool needOptsFlag) {
  return std::make_unique<Registry>(std::move(name), std::move(action), needOptsFlag);
}

void Registry::Register(const std::string& id, const std::string& description, bool excludedByDefault,
                        bool requiredByDefault, bool validForPreinstall, const std::vector<Opt>& opts) {
  util::Invariant(!id.empty(), "ID must be defined");
  util::Invariant(IsIdentifier(id), "{} must be camelCase", id);
  util::Invariant(!description.empty(), "Description must be defined for ID {}", id);
  util::Invariant(!ids_.Has(id), "ID {} is not unique", id);
  util::Invariant(!(excludedByDefault && requiredByDefault),
                  "ID {} must not be both excludedByDefault and requiredByDefault", id);
  ids_.Add(id);
  descriptions_[id] = description;
  if (excludedByDefault) excluded_ids_.Add(id);
  if (requiredByDefault) required_ids_.Add(id);
  if (validForPreinstall) preinstall_ids_.Add(id);
  // Works on a copy because the namespace is overwritten with the identifier, whatever the caller
  // put there.
  for (Opt o : opts) {
    o.SetNamespace(id);
    // A refused option is reported but not stored, although its identifier stays filed.
    auto added = Opts.Add(std::move(o));
    util::Invariant(added.has_value(), "{}", added ? std::string() : added.error().What());
  }
}

void Registry::AddFlags(CLI::App& app) {
  app.add_flag("--all", All, fmt::format("{} everything", collection_action_));
  app.add_flag("--validate-env", ValidateEnv,
               fmt::format("Run {}s that do not require Dravin installation", collection_name_));
  auto addSet = [&](const std::string& flag, util::StringSet& set, const std::string& help) {
    // The flag is given a reference to the wrapper, so the wrapper lives on the heap: its address
    // stays the same when set_flags_ grows.
    set_flags_.push_back(std::make_unique<util::PflagStringSet>(set));
    util::AddPflag(app, flag, *set_flags_.back(), help);
  };
  addSet("--include", Include, fmt::format("Include the specified {}s", collection_name_));
  addSet("--exclude", Exclude, fmt::format("Exclude the specified {}s", collection_name_));
  addSet("--only", Only, fmt::format("Only run the specified {}s", collection_name_));
  if (need_opts_flag_) util::AddPflag(app, "--opt", Opts, fmt::format("Specify {} options", collection_name_));
}

Status Registry::ValidateFlags(io::Manager& io) {
  // An unknown name is refused here rather than dropped: dropping the last one would empty Only,
  // which Selected reads as no --only at all, and the default set would run. With several unknown
  // names, the first in sorted order is reported.
  for (const auto& id : sorted(Only)) {
    if (!ids_.Has(id)) {
      return Fail(Errorf("{} {} specified with --only flag doesn't exist", collection_name_,
                         util::commander::QuoteText(id)));
    }
  }
  auto dropUnknown = [&](util::StringSet& set, std::string_view flag) -> Status {
    // Loops over a sorted copy, so removing from the set does not disturb the iteration. Removal
    // happens in any format; only the warning depends on human output.
    for (const auto& id : sorted(set)) {
      if (ids_.Has(id)) continue;
      set.Remove(id);
      if (io.GetFormat() == io::output::Format::Human) {
        if (auto w = io.Writef("{}\n", fmt::format("WARNING: \"{} {}\" flag skipped since {} doesn't exist", flag, id,
                                                   collection_name_));
            !w) {
          return w;
        }
      }
    }
    return Ok();
  };
  if (auto s = dropUnknown(Include, "--include"); !s) return s;
  return dropUnknown(Exclude, "--exclude");
}

// The first rule that applies decides: ValidateEnv, then All, then Only, then the defaults.
// Include and Exclude count only in the last case. A set operation that fails yields an empty set.
util::StringSet Registry::Selected() const {
  if (ValidateEnv) return preinstall_ids_.Copy().value_or(util::NewStringSet());
  if (All) return ids_.Copy().value_or(util::NewStringSet());
  if (Only.Size() > 0) {
    auto only = ids_.Intersect(&Only).value_or(util::NewStringSet());
    // Required identifiers join an --only selection unasked: with `cpu` required, `--only disk`
    // selects `cpu` and `disk`.
    return only.Union(&required_ids_).value_or(util::NewStringSet());
  }
  // Include is added last, so it overrides both the default exclusion and --exclude. With cpu,
  // disk, net and logs filed and logs excluded by default, `--exclude net --include logs` goes
  // from cpu, disk, net to cpu, disk, and ends as cpu, disk, logs.
  auto base = ids_.Difference(&excluded_ids_).value_or(util::NewStringSet());
  base = base.Difference(&Exclude).value_or(util::NewStringSet());
  auto included = Include.Intersect(&ids_).value_or(util::NewStringSet());
  return base.Union(&included).value_or(util::NewStringSet());
}

// The flag is repeated per member: {b, a} with `--only` gives `--only a --only b`.
std::vector<std::string> StringSetToFlags(const util::StringSet* set, const std::string& flag) {
  std::vector<std::string> out;
  if (set == nullptr) return out;
  for (const auto& m : sorted(*set)) {
    out.push_back(flag);
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> Registry::Flags() const {
  std::vector<std::string> out;
  if (All) out.emplace_back("--all");
  if (ValidateEnv) out.emplace_back("--validate-env");
  auto append = [&](const util::StringSet& set, const std::string& flag) {
    if (set.Size() == 0) return;
    auto f = StringSetToFlags(&set, flag);
    out.insert(out.end(), f.begin(), f.end());
  };
  append(Include, "--include");
  append(Exclude, "--exclude");
  append(Only, "--only");
  // Defaults are written out as well, so the arguments carry the complete option values.
  if (auto opts = Opts.String(); !opts.empty()) {
    out.emplace_back("--opt");
    out.push_back(opts);
  }
  return out;
}

std::string Registry::Help() const {
  // The Excluded column appears only when it would have an entry; it moves the description from
  // column 1 to 2, and the rows below must follow the same choice.
  const bool excluded = excluded_ids_.Size() > 0;
  io::output::TableFormatter table;
  table.SetCapitalHeaders(true);
  if (excluded) {
    table.SetHeader({"ID", "Excluded", "Description"}).SetWrappedColumn(2, kDescriptionWidth);
  } else {
    table.SetHeader({"ID", "Description"}).SetWrappedColumn(1, kDescriptionWidth);
  }
  for (const auto& id : sorted(ids_)) {
    auto it = descriptions_.find(id);
    // The conditional makes a temporary string, which the reference keeps alive until the end of
    // the loop body.
    const std::string& d = it != descriptions_.end() ? it->second : std::string();
    if (excluded) {
      table.Append({id, excluded_ids_.Has(id) ? "EXCLUDED" : "", d});
    } else {
      table.Append({id, d});
    }
  }
  auto text = table.Format(io::output::Format::Human);
  return text ? *text : std::string();
}

}  // namespace rigkit::report::schema
