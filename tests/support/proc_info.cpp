// /proc readers. A process's stat line is "PID (COMM) STATE PPID ...", where COMM may hold any
// byte, so the fields after it are found from the last ')'.
#include "proc_info.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "wire/descriptor_closer.h"

namespace vantle::test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// COMM and PPID of a process, false when it is gone or a zombie.
bool readStat(pid_t pid, std::string* comm, pid_t* parent) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
    return false;
  }
  *comm = stat.substr(open + 1, close - open - 1);
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X') {
    return false;
  }
  *parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return true;
}

}  // namespace

int countOpenFds(pid_t pid) {
  // This process's own count waits for what its closer thread has still to close.
  if (pid == ::getpid()) {
    static_cast<void>(waitForPendingCloses(std::chrono::seconds(10)));
  }
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  // The directory stream of this very process is one of them.
  return pid == ::getpid() ? count - 1 : count;
}

std::vector<pid_t> childrenRunning(const std::string& path) {
  // The kernel keeps the first 15 bytes of the program's file name as COMM.
  constexpr size_t kCommLength = 15;
  const std::string name = path.substr(path.rfind('/') + 1).substr(0, kCommLength);
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') {
      continue;
    }
    std::string comm;
    pid_t parent = 0;
    if (readStat(static_cast<pid_t>(pid), &comm, &parent) && parent == ::getpid() && comm == name) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(dir);
  return found;
}

long statusKiB(pid_t pid, const std::string& field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

int openPidFd(pid_t pid) {
  // Called through syscall(): the C library's header for it lacks C linkage in some versions.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool inUserNamespace() {
  // The initial user namespace maps every id onto itself.
  std::istringstream map(readFile("/proc/self/uid_map"));
  long inside = -1, outside = -1, count = -1;
  map >> inside >> outside >> count;
  return !(inside == 0 && outside == 0 && count == 4294967295L);
}

}  // namespace vantle::test
