// Files mounted over system files in the test's private mount namespace (mounted_file.h).
#include "mounted_file.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace vantle::test {

using std::string_literals::operator""s;

MountedFile::MountedFile(const std::string& target, const std::string& text) {
  char path[] = "/tmp/vantle-mounted-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    error_ = std::string("mkostemp: ") + std::strerror(errno);
    return;
  }
  // mkostemp creates the file with mode 0600, so without the fchmod a daemon under another uid
  // could not read it. A short write counts as a failure too, since a cut-off text must not be
  // mounted.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!written) {
    error_ = "cannot write " + std::string(path);
  } else if (::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "mount over " + target + ": " + std::strerror(errno);
  } else {
    // Set only once the mount holds, so a non-empty target_ is what tells the destructor that
    // there is something to undo.
    target_ = target;
  }
  // Its name stays while it is mounted: nothing can be mounted over a file that has none.
  file_ = path;
  // After a failed write or mount the destructor does nothing, so the temporary file has to go
  // here.
  if (target_.empty()) {
    ::unlink(path);
    file_.clear();
  }
}

MountedFile::~MountedFile() {
  // MNT_DETACH takes the mount away even while a process still has the file open; a plain unmount
  // would fail as busy.
  if (!target_.empty()) {
    ::umount2(target_.c_str(), MNT_DETACH);
    ::unlink(file_.c_str());
  }
}

std::string userDatabaseWithTestUsers() {
  std::ifstream in("/etc/passwd");
  std::stringstream text;
  text << in.rdbuf();
  std::string passwd = text.str();
  // Without this newline the first added user would be joined onto the system's last line.
  if (!passwd.empty() && passwd.back() != '\n') {
    passwd += '\n';
  }
  // The uids the system names already stay as they are.
  std::set<unsigned> named;
  std::istringstream lines(passwd);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':');
    // The uid stands after the second colon: in "root:x:0:0:" first is 4 and second is 6, and
    // strtoul reads from index 7 up to the next colon, giving 0. A line without any colon keeps
    // npos, because npos + 1 would wrap round and search from the start again.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos) {
      named.insert(static_cast<unsigned>(std::strtoul(line.c_str() + second + 1, nullptr, 10)));
    }
  }
  for (unsigned uid = kFirstTestUser; uid <= kLastTestUser; ++uid) {
    if (!named.contains(uid)) {
      const std::string id = std::to_string(uid);
      // For uid 1000 the parts join to
      // "vantle-test-1000:x:1000:1000::/nonexistent:/usr/sbin/nologin", with the gid equal to the
      // uid.
      for (const std::string& part :
           {"vantle-test-" + id, ":x:" + id, ":" + id, "::/nonexistent:/usr/sbin/nologin\n"s}) {
        passwd += part;
      }
    }
  }
  return passwd;
}

// The text is built before the constructor runs, so it comes from the file that the mount then
// covers.
std::unique_ptr<MountedFile> mountTestUsers() {
  return std::make_unique<MountedFile>("/etc/passwd", userDatabaseWithTestUsers());
}

}  // namespace vantle::test
