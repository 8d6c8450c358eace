// Micro-benchmarks of the UTF-8 and UTF-16 conversions, on ASCII names (the common case) and on
// text with two-, three- and four-byte sequences.
#include <benchmark/benchmark.h>

#include <string>

#include "vantle/unicode.h"

namespace vantle {
namespace {

// Times the conversions in both directions, each on a short ASCII name and on a mixed text. The
// UTF-16 inputs are converted from the same strings before the loop, so each case measures one
// direction only. Rates count bytes where the input is UTF-8 and code units where it is UTF-16.
const std::string& asciiText() {
  static const std::string text = "bench.service.name.0042";
  return text;
}

const std::string& mixedText() {
  // These 22 bytes become 14 UTF-16 units: the two- and three-byte sequences give one unit each,
  // the four-byte one a surrogate pair.
  static const std::string text =
      "gr\xc3\xbc\xc3\x9f "
      "\xe6\x97\xa5\xe6\x9c\xac "
      "\xf0\x9f\x98\x80 abc";
  return text;
}

void BM_Utf8ToUtf16Ascii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utf8ToUtf16(asciiText()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(asciiText().size()));
}
BENCHMARK(BM_Utf8ToUtf16Ascii);

void BM_Utf8ToUtf16Mixed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utf8ToUtf16(mixedText()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mixedText().size()));
}
BENCHMARK(BM_Utf8ToUtf16Mixed);

void BM_Utf16ToUtf8Ascii(benchmark::State& state) {
  const std::u16string units = utf8ToUtf16(asciiText());
  for (auto _ : state) benchmark::DoNotOptimize(utf16ToUtf8(units));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(units.size()));
}
BENCHMARK(BM_Utf16ToUtf8Ascii);

void BM_Utf16ToUtf8Mixed(benchmark::State& state) {
  const std::u16string units = utf8ToUtf16(mixedText());
  for (auto _ : state) benchmark::DoNotOptimize(utf16ToUtf8(units));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(units.size()));
}
BENCHMARK(BM_Utf16ToUtf8Mixed);

}  // namespace
}  // namespace vantle
