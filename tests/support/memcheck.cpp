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
#include <string>

namespace vantle::test {
namespace {

// The exit status memcheck gives a run in which it found something; vantle never exits with it.
constexpr int kMemcheckFoundStatus = 99;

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
  char reportPath[] = "/tmp/vantle-memcheck-XXXXXX";
  const int reportFd = ::mkstemp(reportPath);
  if (reportFd < 0) {
    ADD_FAILURE() << "mkstemp for the memcheck report: " << std::strerror(errno);
    return ProgramResult();
  }
  ::close(reportFd);

  std::vector<std::string> words = {"--tool=memcheck",
                                    "--leak-check=full",
                                    "--show-leak-kinds=all",
                                    "--errors-for-leak-kinds=all",
                                    "--error-exitcode=" + std::to_string(kMemcheckFoundStatus),
                                    std::string("--log-file=") + reportPath,
                                    path};
  words.insert(words.end(), args.begin(), args.end());
  const ProgramResult result = runProgram(valgrind, words, timeout);
  const std::string report = readAndRemove(reportPath);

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
