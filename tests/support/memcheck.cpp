// The memcheck wrapper of the end-to-end tables. valgrind is found when the build is configured
// (VANTLE_VALGRIND); its verdict is read from its report: no error, and every heap block freed.
// memcheck cannot replace the allocator of a static program, so under memcheck programPath
// gives the dynamically linked build of vantle (bin/memcheck/vantle, the same sources).
#include "memcheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace vantle::test {
namespace {

// The exit status memcheck gives a run in which it found something; vantle never exits with it.
constexpr int kMemcheckFoundStatus = 99;
// Runs valgrind with TMPDIR set for it alone.
constexpr char kEnv[] = "/usr/bin/env";

std::string readAndRemove(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[16 * 1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      }
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  return text;
}

}  // namespace

bool memcheckEnabled() {
  const char* value = std::getenv("VANTLE_TEST_MEMCHECK");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

ProgramResult runUnderMemcheck(const std::string& path, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
  const std::string valgrind = VANTLE_VALGRIND;
  if (valgrind.empty()) {
    ADD_FAILURE() << "valgrind was not found when the build was configured "
                     "(Debian package: valgrind)";
    return ProgramResult();
  }
  // valgrind's own temporary files are named after the pid, which is the same small number in
  // every test's pid namespace: each run gets a folder of its own for them and for the report.
  char folder[] = "/tmp/vantle-memcheck-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    ADD_FAILURE() << "mkdtemp for memcheck: " << std::strerror(errno);
    return ProgramResult();
  }
  const std::string reportPath = std::string(folder) + "/report";

  std::vector<std::string> words = {std::string("TMPDIR=") + folder,
                                    valgrind,
                                    "--tool=memcheck",
                                    "--vgdb=no",
                                    "--leak-check=full",
                                    "--show-leak-kinds=all",
                                    "--errors-for-leak-kinds=all",
                                    "--error-exitcode=" + std::to_string(kMemcheckFoundStatus),
                                    "--log-file=" + reportPath,
                                    path};
  words.insert(words.end(), args.begin(), args.end());
  ProgramResult result = runProgram(kEnv, words, timeout);
  const std::string report = readAndRemove(reportPath);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  const bool clean = result.exited && result.exitStatus != kMemcheckFoundStatus &&
                     report.find("ERROR SUMMARY: 0 errors") != std::string::npos &&
                     report.find("All heap blocks were freed") != std::string::npos;
  if (!clean) {
    std::string commandLine = path;
    for (const std::string& word : args) {
      commandLine += " '" + word + "'";
    }
    ADD_FAILURE() << "memcheck: " << commandLine << "\n" << report;
  }
  return result;
}

}  // namespace vantle::test
