// What /proc tells about processes of the test: open descriptors, children.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantle::test {

// The number of descriptors the process holds open, or -1 when it cannot be read.
int countOpenFds(pid_t pid);

// A field of the process's /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKiB(pid_t pid, const std::string& field);

// The pids of this process's living children whose program is the file at path.
std::vector<pid_t> childrenRunning(const std::string& path);

// A pidfd for the process (readable once it has ended), or -1.
int openPidFd(pid_t pid);

// Whether this process runs in a user namespace other than the initial one.
bool inUserNamespace();

}  // namespace vantle::test
