// Micro-benchmarks of parcel writes and reads: the items a call's request and a listing's
// names are made of.
#include <benchmark/benchmark.h>

#include "vantle/parcel.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

// Built on the first call and then returned by reference, so later calls do not convert the text
// again.
const String16& sampleName() {
  static const String16 name("bench.service.name.0042");
  return name;
}

void BM_WriteInt32(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // A new parcel for each pass: the time includes its construction, its growth from empty and
    // its release, and no pass writes behind the integers of the one before.
    Parcel parcel;
    for (int32_t i = 0; i < count; ++i) benchmark::DoNotOptimize(parcel.writeInt32(i));
    benchmark::DoNotOptimize(parcel.data());
  }
  // Counts integers, not passes: with Arg(1024) a pass adds 1024 items, so the rates of both sizes
  // compare per integer.
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_WriteInt32)->Arg(4)->Arg(1024);

void BM_ReadInt32(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  Parcel parcel;
  for (int32_t i = 0; i < count; ++i) {
    if (parcel.writeInt32(i) != kOk) {
      // SkipWithError only marks the run as failed; the return is what leaves the function before
      // the timed loop.
      state.SkipWithError("the integers are not written");
      return;
    }
  }
  for (auto _ : state) {
    // Rewinds to the first integer; without it the second pass would start behind the last one.
    parcel.setDataPosition(0);
    int32_t value = 0;
    for (int32_t i = 0; i < count; ++i) benchmark::DoNotOptimize(parcel.readInt32(&value));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReadInt32)->Arg(4)->Arg(1024);

void BM_WriteString16(benchmark::State& state) {
  for (auto _ : state) {
    Parcel parcel;
    benchmark::DoNotOptimize(parcel.writeString16(sampleName()));
    benchmark::DoNotOptimize(parcel.data());
  }
}
BENCHMARK(BM_WriteString16);

void BM_ReadString16(benchmark::State& state) {
  Parcel parcel;
  if (parcel.writeString16(sampleName()) != kOk) {
    state.SkipWithError("the sample name is not written");
    return;
  }
  for (auto _ : state) {
    parcel.setDataPosition(0);
    // Constructed inside the loop, so each read fills an empty string and its release is timed
    // too.
    String16 text;
    benchmark::DoNotOptimize(parcel.readString16(&text));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ReadString16);

void BM_WriteInterfaceTokenAndInt(benchmark::State& state) {
  // Converted before the loop, so that only the writes and the parcel's own lifetime are timed.
  const String16 descriptor("demo.IEcho");
  for (auto _ : state) {
    Parcel parcel;
    benchmark::DoNotOptimize(parcel.writeInterfaceToken(descriptor));
    benchmark::DoNotOptimize(parcel.writeInt32(5));
    benchmark::DoNotOptimize(parcel.data());
  }
}
BENCHMARK(BM_WriteInterfaceTokenAndInt);

}  // namespace
}  // namespace vantle
