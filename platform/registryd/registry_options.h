// The command line of registryd: the daemon
// `registryd [--background] [--verbose] [--policy FILE]`, and the administrator's two commands
// `registryd --check-policy FILE` and `registryd --policy FILE --reload PID`.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vantle::registry {

inline constexpr std::string_view kRegistryUsage =
    "usage: registryd [--background] [--verbose] [--policy FILE] [--help] [--version]\n"
    "       registryd --check-policy FILE\n"
    "       registryd --policy FILE --reload PID\n";

struct RegistryOptions {
  bool background = false;  // return once the daemon accepts connections
  bool verbose = false;     // one log line per request on standard error
  std::string policyFile;   // who may register which names; empty: only root and our own uid
  std::string checkFile;    // --check-policy: read this file, say what it grants, and end
  pid_t reloadPid = 0;      // --reload: check policyFile, then send this daemon SIGHUP
  bool help = false;        // write the usage to standard output and end
  bool version = false;     // write the version to standard output and end
};

// "registryd VERSION\n", the answer to --version.
std::string registryVersionLine();

// Reads argv[1..argc); false for any word that is not one of the options, for --policy or
// --check-policy without a file (`--policy FILE` or `--policy=FILE`), for --reload without a
// pid above 0 or without --policy, and for --check-policy or --reload beside the daemon's
// options or each other.
[[nodiscard]] bool parseRegistryOptions(int argc, const char* const* argv, RegistryOptions* out);

}  // namespace vantle::registry
