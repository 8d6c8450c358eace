// The files of the state directory.
#include "policy_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "registry_policy.h"
#include "wire/unique_fd.h"

namespace vantle::registry {
namespace {

constexpr size_t kMaxRecordBytes = size_t{16} << 20;

std::string failure(const std::string& path, std::string_view what) {
  return path + ": " + std::string(what) + ": " + std::strerror(errno);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool PolicyState::replaceFile(const std::string& path, std::string_view text,
                              std::string* error) const {
  const std::string part = path + ".new";
  ::unlink(part.c_str());
  const UniqueFd file(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file) {
    *error = failure(part, "cannot write");
    return false;
  }
  if (!writeAll(file.get(), text) || ::fsync(file.get()) != 0) {
    *error = failure(part, "cannot write");
    ::unlink(part.c_str());
    return false;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    *error = failure(path, "cannot replace");
    ::unlink(part.c_str());
    return false;
  }
  // The rename itself lasts once the folder is synced; a folder that cannot be is no reason to
  // call the copy lost.
  if (const UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    static_cast<void>(::fsync(folder.get()));
  }
  return true;
}

bool PolicyState::saveLastGood(std::string_view text, std::string* error) const {
  return replaceFile(copyPath(), text, error);
}

bool PolicyState::hasLastGood() const {
  struct stat info {};
  return ::lstat(copyPath().c_str(), &info) == 0 || errno != ENOENT;
}

bool PolicyState::readLastGood(std::string* text, int64_t* acceptedAt, std::string* error) const {
  const std::string path = copyPath();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    *error = failure(path, "cannot read");
    return false;
  }
  if (!readPolicyText(path, text, error)) {
    return false;
  }
  *acceptedAt = info.st_mtim.tv_sec;
  return true;
}

bool PolicyState::writeServed(const ServedRules& served, std::string* error) const {
  return replaceFile(rulesPath(), servedRulesText(served), error);
}

bool PolicyState::readServed(ServedRules* served, std::string* error) const {
  const std::string path = rulesPath();
  std::string text;
  // The record of a large policy is larger than the policy (a uid of ten digits for a user
  // name of one letter): a bound of its own.
  if (!readPolicyText(path, &text, error, kMaxRecordBytes)) {
    return false;
  }
  if (!parseServedRules(text, served)) {
    *error = path + ": not a record of rules";
    return false;
  }
  return true;
}

}  // namespace vantle::registry
