// The fuzz targets' seeds and every crash they found, replayed as ordinary test cases: each file
// under fuzz/corpus/TARGET and fuzz/regressions/TARGET goes through TARGET's entry function, the
// same one the libFuzzer program calls, so that the normal and the sanitizer builds both run
// them. An entry function aborts on a broken property, which fails the case. A folder that names
// no target is an error too, so that a seed cannot sit unused under a misspelt name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace vantle::fuzz {
namespace {

struct Target {
  const char* name;  // its folder under fuzz/corpus and fuzz/regressions
  EntryFunction entry;
};

const Target kTargets[] = {
    // clang-format off
    {"parcel", parcelInput},
    {"unicode", unicodeInput},
    {"call_arguments", callArgumentsInput},
    {"registry", registryInput},
    {"host", hostInput},
    {"client", clientInput},
    // clang-format on
};

const std::filesystem::path kFuzzDir = std::filesystem::path(VANTLE_SOURCE_DIR) / "fuzz";

struct Input {
  std::string target;
  std::string kind;  // "corpus" or "regressions"
  std::filesystem::path file;
};

std::vector<Input> allInputs() {
  std::vector<Input> inputs;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const Target& target : kTargets) {
      const auto folder = kFuzzDir / kind / target.name;
      if (!std::filesystem::is_directory(folder)) {
        continue;
      }
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
          inputs.push_back({target.name, kind, entry.path()});
        }
      }
    }
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.file < b.file; });
  return inputs;
}

// A failing case shows its file as kind/target/file, the same in every clone and build.
void PrintTo(const Input& input, std::ostream* out) {
  *out << input.kind << '/' << input.target << '/' << input.file.filename().string();
}

std::string inputName(const testing::TestParamInfo<Input>& info) {
  std::string name =
      info.param.kind + "_" + info.param.target + "_" + info.param.file.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

std::vector<uint8_t> readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzInputTest : public testing::TestWithParam<Input> {
 public:
  // A target keeps the files it writes to for the whole process, made at its first input, so
  // that millions of inputs cost no new descriptors. One empty input through each, before any
  // case starts, makes them here, where the test main's leak check does not count them.
  static void SetUpTestSuite() {
    const uint8_t none = 0;
    for (const Target& target : kTargets) {
      static_cast<void>(target.entry(&none, 0));
    }
  }
};

TEST_P(FuzzInputTest, RunsCleanThroughItsTarget) {
  const Input& input = GetParam();
  const auto target = std::find_if(std::begin(kTargets), std::end(kTargets),
                                   [&](const Target& t) { return input.target == t.name; });
  ASSERT_NE(target, std::end(kTargets));
  ASSERT_TRUE(std::filesystem::is_regular_file(input.file)) << input.file;
  const std::vector<uint8_t> bytes = readFile(input.file);
  // A copy of exactly the input's size, so that the sanitizers see any read past its end.
  const auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  EXPECT_EQ(target->entry(copy.get(), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FuzzInputTest, testing::ValuesIn(allInputs()), inputName);

TEST(FuzzFolders, EveryFolderNamesATarget) {
  for (const char* kind : {"corpus", "regressions"}) {
    const auto base = kFuzzDir / kind;
    if (!std::filesystem::is_directory(base)) {
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
      const std::string name = entry.path().filename().string();
      const bool known = std::any_of(std::begin(kTargets), std::end(kTargets),
                                     [&](const Target& t) { return name == t.name; });
      EXPECT_TRUE(entry.is_directory() && known) << entry.path() << " is no target's folder";
    }
  }
}

TEST(FuzzFolders, EveryTargetHasSeeds) {
  for (const Target& target : kTargets) {
    const auto folder = kFuzzDir / "corpus" / target.name;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_FALSE(std::filesystem::is_empty(folder)) << folder;
  }
}

}  // namespace
}  // namespace vantle::fuzz
