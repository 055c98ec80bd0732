// The checker catalogue: every checker's identifier, description,
// pre-install flag and check function, and the registry the check command
// selects from.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "report/check/result.h"

namespace rigkit::report::schema {
class ReportReader;
class Registry;
}  // namespace rigkit::report::schema

namespace rigkit::report::checkers {

// Reads what it needs of a report and returns its findings; it never fails
// as a whole: what it cannot read becomes a result.
using CheckFn = std::function<std::vector<check::Result>(schema::ReportReader& report)>;

struct Checker {
  std::string ID;
  std::string Description;
  bool ValidForPreinstall = false;
  CheckFn Check;
};

// Identifier -> checker.
using Index = std::map<std::string, Checker>;

// Enters the checker under its identifier (replacing an earlier one) and
// returns it.
const Checker& Register(Index& index, Checker checker);

// The catalogue of the check command, built once from its table on first
// use and read-only afterwards.
const Index& CheckerIndex();

// A fresh registry ("checker", "Check", no --opt) of every entry of
// `index`: none excluded, none required, no options.
std::unique_ptr<schema::Registry> Registry(const Index& index);

}  // namespace rigkit::report::checkers
