// A registry folder of the sandbox's own: a tmpfs on /run/vantle in a mount namespace that
// this process already made, so that the registries a test, a fuzz target or a benchmark starts
// meet neither the machine's registry nor each other's; and that folder lent to another uid.
// Header-only, for the test mains and the fuzz targets alike.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/wire.h"

namespace vantle::test {

// Mounts the tmpfs (0755, owned by this namespace's root) and returns an empty string, or says
// what failed. Where the machine has no /run/vantle to mount on, a /run of the sandbox's own
// takes its place first, so that nothing is made in the machine's /run. Mounts are made private
// first: the namespace's copies may be shared with the machine's.
inline std::string mountPrivateRegistryDirectory() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  struct stat folder {};
  if (::stat(wire::kRegistryDirectory, &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    if (::mount("tmpfs", "/run", "tmpfs", kFlags, "mode=0755") != 0) {
      return std::string("a tmpfs on /run: ") + std::strerror(errno);
    }
    if (::mkdir(wire::kRegistryDirectory, 0755) != 0) {
      return std::string("making ") + wire::kRegistryDirectory + ": " + std::strerror(errno);
    }
  }
  if (::mount("tmpfs", wire::kRegistryDirectory, "tmpfs", kFlags, "mode=0755") != 0) {
    return std::string("a tmpfs on ") + wire::kRegistryDirectory + ": " + std::strerror(errno);
  }
  return {};
}

// The sandbox's /run/vantle handed to another uid for as long as this lives, as a folder of that
// user's own would be: that uid's registry can then make the endpoint, so that what a client does
// with a registry of another user can be tried. The endpoint's files go at both ends, so that each
// owner starts from an empty folder. Only for root in the sandbox of a test.
class LentRegistryDirectory {
 public:
  explicit LentRegistryDirectory(uid_t uid) {
    clear();
    lent_ = ::chown(wire::kRegistryDirectory, uid, uid) == 0;
  }
  ~LentRegistryDirectory() {
    clear();
    if (::chown(wire::kRegistryDirectory, 0, 0) != 0) {
      std::abort();  // later tests would find another user's folder
    }
  }
  LentRegistryDirectory(const LentRegistryDirectory&) = delete;
  LentRegistryDirectory& operator=(const LentRegistryDirectory&) = delete;

  bool lent() const { return lent_; }

 private:
  static void clear() {
    static_cast<void>(::unlink(wire::kRegistrySocketPath));
    static_cast<void>(::unlink(wire::kRegistryLockPath));
  }

  bool lent_ = false;
};

}  // namespace vantle::test
