// The secret masking over texts of 4 KiB to 256 KiB that repeat a keyword
// whose value never comes: its time should grow linearly with the text in
// every mode, also when a value's search may reach as far as a log entry.
#include <benchmark/benchmark.h>

#include <string>

#include "io/secret_mask.h"

namespace {

using rigkit::io::MaskMode;

std::string repeated(std::string_view piece, int64_t size) {
  std::string out;
  while (out.size() < static_cast<std::size_t>(size)) out += piece;
  return out;
}

template <MaskMode mode>
void keywordsWithoutValues(benchmark::State& state, std::string_view piece) {
  const std::string text = repeated(piece, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(rigkit::io::MaskSecrets(text, mode));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

void setPasswordStatement(benchmark::State& s) { keywordsWithoutValues<MaskMode::Statement>(s, "SET PASSWORD FOR u "); }
void setPasswordLines(benchmark::State& s) { keywordsWithoutValues<MaskMode::Lines>(s, "SET PASSWORD FOR u "); }
void setPasswordLog(benchmark::State& s) { keywordsWithoutValues<MaskMode::Log>(s, "SET PASSWORD FOR u "); }
void setPasswordDump(benchmark::State& s) { keywordsWithoutValues<MaskMode::Dump>(s, "SET PASSWORD FOR u "); }
void identifiedWithLog(benchmark::State& s) { keywordsWithoutValues<MaskMode::Log>(s, "IDENTIFIED WITH p "); }
void clientLines(benchmark::State& s) { keywordsWithoutValues<MaskMode::Lines>(s, "mysql -uroot -pS "); }

}  // namespace

BENCHMARK(setPasswordStatement)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(setPasswordLines)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(setPasswordLog)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(setPasswordDump)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(identifiedWithLog)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(clientLines)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
