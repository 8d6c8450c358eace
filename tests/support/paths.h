// Where the tests find the programs under test.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vantle::test {

// The full path of a program of this build: "registryd", "service-host", "vantle".
std::string programPath(std::string_view program);
// The same program from the tests' build that acts as on a kernel that cannot refuse
// descriptors (bin/descriptor-fallback/).
std::string descriptorFallbackPath(std::string_view program);

// A path to the program at path that uid can run. Our own uid gets path itself; another uid a
// copy in a scratch folder that everyone may read, since the build may lie in a folder only its
// owner can enter (a clone in root's 0700 home). Each program is copied once per test process,
// under its own file name (so /proc shows the same command name), and the folder is removed
// when the process that made it exits. Empty, with a test failure, when the copy fails.
std::string programPathFor(const std::string& path, uid_t uid);

}  // namespace vantle::test
