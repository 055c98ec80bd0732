// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/hcl/flat_document.h"
#include "util/hcl/parse.h"
#include "util/versioned_file.h"

namespace rigkit::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: says which, then aborts, so
// that libFuzzer (or the replay) keeps the input.
[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

// One of the suite's versioned HCL files, read through its own record
// mapping. Reading never faults; the flat and the tree reading of a text
// agree on the record (the flat one may only give up where the tree one
// names a problem); and whatever reads writes back to a text that reads
// to the same record and writes again to the same text.
template <class Record>
void FuzzVersionedFile(const util::VersionedFile& file, std::string_view text) {
  auto read = file.Unmarshal(text);

  auto tree = util::hcl::Parse(text);
  auto flat = util::hcl::ParseFlat(text);
  Check(tree.has_value() == flat.has_value(), "the flat and tree readers disagree on whether the text reads");
  if (!tree) {
    Check(tree.error().What() == flat.error().What(), "the flat and tree readers refuse with different messages",
          tree.error().What() + "\n" + flat.error().What());
    Check(!read, "a text that does not parse was read");
    return;
  }
  Record from_tree;
  Record from_flat;
  const bool tree_ok = from_tree.DecodeHcl(*tree).has_value();
  const bool flat_ok = from_flat.DecodeFlatHcl(*flat);
  Check(tree_ok || !flat_ok, "the flat decoder took a record the tree decoder refuses");
  if (tree_ok && flat_ok) {
    auto a = file.Marshal(from_tree);
    auto b = file.Marshal(from_flat);
    Check(a.has_value() == b.has_value(), "records decoded flat and from the tree write differently");
    if (a) Check(*a == *b, "records decoded flat and from the tree differ", *a + "\n--\n" + *b);
  }

  if (!read) return;
  auto written = file.Marshal(**read);
  Check(written.has_value(), "a record that was read cannot be written",
        written ? std::string() : written.error().What());
  auto again = file.Unmarshal(*written);
  Check(again.has_value(), "a written record does not read back", *written);
  auto rewritten = file.Marshal(**again);
  Check(rewritten.has_value() && *rewritten == *written, "a record does not read back to itself", *written);
}

}  // namespace rigkit::fuzz
