// Helpers of the archive tests: a scratch directory and the entries of an
// archive as read back by the suite's own reader.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/file_system.h"

namespace rigkit::report::schema::testhelp {

struct Entry {
  std::string name;
  std::string data;
};

// Every entry of the archive in order, or the reading error as the last
// entry named "<error>".
std::vector<Entry> ReadEntries(util::FileSystem& fs, const std::string& archive);

// The path of a program along PATH; fails the test when missing.
std::string Program(const std::string& name);

}  // namespace rigkit::report::schema::testhelp
