// What a vantle process does to the system besides its output, seen through strace: it opens,
// stats or reads no file, starts no thread or process, and writes its standard output in one
// piece at the end (the tool never flushes its streams early). Skipped where strace is missing.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "run_program.h"

namespace vantle::e2e {
namespace {

constexpr char kStrace[] = "/usr/bin/strace";

struct Traced {
  test::ProgramResult run;
  std::vector<std::string> calls = {};  // one traced system call per entry, without its pid
};

// Runs vantle under strace, tracing the file and process system calls and the writes.
Traced traceVantle(const std::vector<std::string>& args) {
  char pattern[] = "/tmp/vantle-trace-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ::close(fd);
  std::vector<std::string> words = {"-f",
                                    "-qq",
                                    "-o",
                                    pattern,
                                    "-e",
                                    "trace=%file,%process,write,writev",
                                    test::programPath("vantle")};
  words.insert(words.end(), args.begin(), args.end());
  Traced traced{.run = test::runProgram(kStrace, words)};
  std::ifstream in(pattern);
  for (std::string line; std::getline(in, line);) {
    // With -f, strace puts the pid and some spaces first: "1234  openat(...)".
    const size_t call = line.find_first_not_of(' ', line.find_first_not_of("0123456789"));
    traced.calls.push_back(call == std::string::npos ? line : line.substr(call));
  }
  ::unlink(pattern);
  return traced;
}

// Whether the program is linked statically (it names no program interpreter). Only then is the
// trace the tool's own: a dynamic program's loader opens its libraries first.
bool isStatic(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff +
                                         static_cast<uint64_t>(i) * header.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&program), sizeof program) ||
        program.p_type == PT_INTERP) {
      return false;
    }
  }
  return true;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

class VantleProcessTest : public testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    if (::access(kStrace, X_OK) != 0) {
      GTEST_SKIP() << "strace is not installed";
    }
    if (!isStatic(test::programPath("vantle"))) {
      GTEST_SKIP() << "vantle is linked dynamically in this build";
    }
    ASSERT_NE(daemons_.startRegistry(), nullptr);
    ASSERT_EQ(daemons_.startServiceHost({"echo"})->launchStatus, 0);
  }

  test::Daemons daemons_;
};

// A command line is named after its words, joined by '_', with anything but letters and digits
// as '_' too, and only as many words as fit in 24 characters: "call_echo_1_i32_5_and_3_more".
std::string commandLineName(const testing::TestParamInfo<std::vector<std::string>>& info) {
  constexpr size_t kNameWidth = 24;
  std::string name;
  size_t named = 0;
  for (; named < info.param.size(); ++named) {
    std::string word = info.param[named];
    for (char& c : word) {
      c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    if (named > 0 && name.size() + 1 + word.size() > kNameWidth) {
      break;
    }
    name += (named > 0 ? "_" : "") + word;
  }
  if (named < info.param.size()) {
    name += "_and_" + std::to_string(info.param.size() - named) + "_more";
  }
  return name;
}

TEST_P(VantleProcessTest, ReadsNoFileStartsNothingAndWritesStdoutOnce) {
  const Traced traced = traceVantle(GetParam());
  ASSERT_TRUE(traced.run.exited) << traced.run.err;
  ASSERT_FALSE(traced.calls.empty()) << traced.run.err;

  int stdoutWrites = 0;
  for (const std::string& call : traced.calls) {
    if (startsWith(call, "write(1,") || startsWith(call, "writev(1,")) {
      ++stdoutWrites;
      continue;
    }
    // The static C library's start-up asks for the program's own path.
    if (startsWith(call, "readlink(\"/proc/self/exe\"")) {
      continue;
    }
    if (startsWith(call, "write(") || startsWith(call, "writev(") || startsWith(call, "execve(") ||
        startsWith(call, "exit_group(") || startsWith(call, "+++ exited")) {
      continue;
    }
    ADD_FAILURE() << "unexpected system call: " << call;
  }
  EXPECT_EQ(stdoutWrites, 1);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, VantleProcessTest,
                         testing::Values(std::vector<std::string>{"list"},
                                         std::vector<std::string>{"check", "echo"},
                                         std::vector<std::string>{"call", "echo", "1", "i32", "5",
                                                                  "intent", "action=A",
                                                                  "categories=a,b"},
                                         std::vector<std::string>{"call", "echo", "1", "i32"},
                                         std::vector<std::string>{"-h"}),
                         commandLineName);

}  // namespace
}  // namespace vantle::e2e
