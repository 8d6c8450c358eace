// Micro-benchmarks of the registry's table of names at 10,000 names: filling it (bare, and with
// the check of names that read alike), looking a name up, listing all of them, and dropping a
// host's names when its connection closes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lookalike_names.h"
#include "registry_table.h"

namespace vantle::registry {
namespace {

// Times adding, lookup, listing and removal on a table of 10,000 names that are divided among four
// connections. The names are generated once and shared by all cases. Filling the table is the
// measured work of the add case, happens once before the loop for lookup and listing, and is
// repeated with the clock paused for removal, which uses its table up.
constexpr size_t kNames = 10000;
constexpr size_t kHosts = 4;

std::vector<std::u16string> makeNames() {
  std::vector<std::u16string> names;
  for (size_t i = 0; i < kNames; ++i) {
    char text[32];
    // Padding to five digits gives every name the same 12 characters, from bench.s00000 to
    // bench.s09999.
    std::snprintf(text, sizeof text, "bench.s%05zu", i);
    names.emplace_back(text, text + std::char_traits<char>::length(text));
  }
  return names;
}

const std::vector<std::u16string>& names() {
  static const std::vector<std::u16string> all = makeNames();
  return all;
}

void fill(RegistryTable* table) {
  for (size_t i = 0; i < kNames; ++i) {
    // A name refused would leave the table smaller than every case measures it with.
    if (table->add(names()[i], NameOwner{1 + i % kHosts, static_cast<uint32_t>(1 + i), 0}) != kOk) {
      std::abort();
    }
  }
}

void BM_TableAdd10k(benchmark::State& state) {
  for (auto _ : state) {
    RegistryTable table;
    fill(&table);
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kNames));
}
BENCHMARK(BM_TableAdd10k);

// What the registry does for each add that the policy allows: the name's confusable skeleton,
// the policy's whole names by it, and the table's add with its digest.
void BM_CheckedAdd10k(benchmark::State& state) {
  RegistryPolicy policy;
  std::string error;
  if (!RegistryPolicy::parse(
          "bench", "own bench.* 1000\nown bench.power 0\n",
          [](const std::string&) { return std::nullopt; }, &policy, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  LookalikeGrants grants;
  grants.reset(policy);
  for (auto _ : state) {
    RegistryTable table;
    for (size_t i = 0; i < kNames; ++i) {
      const std::u16string skeleton = lookalikeSkeleton(names()[i]);
      LookalikeOf clash;
      const NameOwner owner{1 + i % kHosts, static_cast<uint32_t>(1 + i), 1000};
      benchmark::DoNotOptimize(grants.clash(owner.uid, names()[i], skeleton, &clash) ||
                               table.add(names()[i], owner, skeletonDigest(skeleton), &clash));
    }
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kNames));
}
BENCHMARK(BM_CheckedAdd10k);

void BM_TableLookupAt10k(benchmark::State& state) {
  RegistryTable table;
  fill(&table);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.lookup(names()[i]));
    // 7919 has no common factor with 10,000, so i runs 0, 7919, 5838 and returns to 0 only after
    // 10,000 steps.
    i = (i + 7919) % kNames;  // a stride that visits every name, out of order
  }
}
BENCHMARK(BM_TableLookupAt10k);

void BM_TableListAt10k(benchmark::State& state) {
  RegistryTable table;
  fill(&table);
  for (auto _ : state) {
    size_t units = 0;
    table.list(true, {}, [&](std::u16string_view name) {
      units += name.size();
      return true;
    });
    benchmark::DoNotOptimize(units);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kNames));
}
BENCHMARK(BM_TableListAt10k);

void BM_TableRemoveConnectionAt10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    RegistryTable table;
    fill(&table);
    state.ResumeTiming();
    benchmark::DoNotOptimize(table.removeConnection(1));
  }
}
BENCHMARK(BM_TableRemoveConnectionAt10k);

}  // namespace
}  // namespace vantle::registry
