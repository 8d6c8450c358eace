// registryctl's entry function.
#pragma once

#include <string_view>

namespace vantle::ctl {

// One run over the process's arguments: the options (--help, --version, --json, anywhere
// before a "--"), then the command and its words. Returns the exit status (0, 10 or 20); never
// ends the process itself and lets no exception out. Runs getopt, so once per process.
int registryctlMain(int argc, char** argv);

// The usage text and the version line, as --help and --version write them.
extern const char kRegistryctlUsage[];
std::string_view registryctlVersion();

}  // namespace vantle::ctl
