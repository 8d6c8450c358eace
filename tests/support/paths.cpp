// The build's program folder, compiled in, and the copies other uids run.
#include "paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "memcheck.h"

namespace vantle::test {
namespace {

// The scratch folder of the copies, made at the first copy. Only the process that made it
// removes it: a forked child that exits normally runs this destructor too.
class ProgramCopies {
 public:
  ProgramCopies() = default;
  ProgramCopies(const ProgramCopies&) = delete;
  ProgramCopies& operator=(const ProgramCopies&) = delete;
  ~ProgramCopies() {
    if (!folder_.empty() && ::getpid() == owner_) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  std::string copyOf(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = copies_.find(path); found != copies_.end()) {
      return found->second;
    }
    if (folder_.empty() && !makeFolder()) {
      return {};
    }
    // One subfolder per program, so that two programs of one file name (vantle and the
    // memcheck build of it) keep their own copies.
    const std::filesystem::path into =
        std::filesystem::path(folder_) / std::to_string(copies_.size());
    const std::filesystem::path copy = into / std::filesystem::path(path).filename();
    std::error_code error;
    std::filesystem::create_directory(into, error);
    if (!error) {
      std::filesystem::copy_file(path, copy, error);
    }
    if (!error) {
      std::filesystem::permissions(into, kEveryoneMayRun, error);
    }
    if (!error) {
      std::filesystem::permissions(copy, kEveryoneMayRun, error);
    }
    if (error) {
      ADD_FAILURE() << "cannot copy " << path << " to " << copy << ": " << error.message();
      return {};
    }
    return copies_[path] = copy.string();
  }

 private:
  static constexpr std::filesystem::perms kEveryoneMayRun =
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
      std::filesystem::perms::others_exec;

  bool makeFolder() {
    char pattern[] = "/tmp/vantle-programs-XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0755) != 0) {
      ADD_FAILURE() << "cannot make a folder for programs of other uids in /tmp";
      return false;
    }
    folder_ = pattern;
    owner_ = ::getpid();
    return true;
  }

  std::mutex mutex_;
  std::string folder_;
  pid_t owner_ = 0;
  std::map<std::string, std::string> copies_;
};

ProgramCopies& programCopies() {
  static ProgramCopies copies;
  return copies;
}

}  // namespace

std::string programPath(std::string_view program) {
  std::string path = VANTLE_BIN_DIR;
  path += '/';
  // memcheck needs vantle linked dynamically (memcheck.h).
  if (program == "vantle" && memcheckEnabled()) {
    path += "memcheck/";
  }
  path += program;
  return path;
}

std::string descriptorFallbackPath(std::string_view program) {
  std::string path = VANTLE_BIN_DIR;
  path += "/descriptor-fallback/";
  path += program;
  return path;
}

std::string programPathFor(const std::string& path, uid_t uid) {
  if (uid == ::geteuid()) {
    return path;
  }
  return programCopies().copyOf(path);
}

}  // namespace vantle::test
