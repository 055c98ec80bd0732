// Runs one fuzz target, named by the first argument, over files and
// directories of inputs without libFuzzer, so the GCC sanitizer build can
// replay every seed corpus as a test. Like libFuzzer it tries the empty input
// first. Each input sits in a buffer of exactly its size, so a read past its
// end is caught by AddressSanitizer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "replay/replay_targets.h"

namespace {

namespace fs = std::filesystem;
using rigkit::fuzz::ReplayTarget;

const ReplayTarget* target = nullptr;

void RunOne(const std::vector<char>& bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  target->run(copy.get(), bytes.size());
}

bool RunFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RunOne(bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  for (const auto& t : rigkit::fuzz::ReplayTargets()) {
    if (t.name == name) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "replay: no fuzz target %s in this program\n", argv[1]);
    return 2;
  }
  // The target sees the arguments as its own program would: its name, then
  // the inputs.
  argv[1] = argv[0];
  ++argv;
  --argc;
  if (target->initialize) target->initialize(&argc, &argv);
  RunOne({});
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      if (!RunFile(arg)) return 1;
      ++count;
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(arg, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (ec) {
      std::fprintf(stderr, "replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
      return 1;
    }
    if (files.empty()) {
      std::fprintf(stderr, "replay: no seed inputs in %s (every target keeps a corpus there)\n",
                   arg.c_str());
      return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (!RunFile(f)) return 1;
      ++count;
    }
  }
  std::printf("replay: %zu inputs ran without a fault\n", count);
  return 0;
}
