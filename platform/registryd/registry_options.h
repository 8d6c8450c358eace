// The command line of registryd: the daemon
// `registryd [--background] [--verbose] [--policy FILE] [--state-dir DIR]`, and the
// administrator's commands `registryd --check-policy FILE`, `registryd --policy FILE --reload
// PID` and `registryd --print-rules [--state-dir DIR]`.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vantle::registry {

inline constexpr std::string_view kRegistryUsage =
    "usage: registryd [--background] [--verbose] [--policy FILE] [--state-dir DIR] [--help] "
    "[--version]\n"
    "       registryd --check-policy FILE\n"
    "       registryd --policy FILE [--state-dir DIR] --reload PID\n"
    "       registryd --print-rules [--state-dir DIR]\n";

struct RegistryOptions {
  bool background = false;  // return once the daemon accepts connections
  bool verbose = false;     // one log line per request on standard error
  std::string policyFile;   // who may register which names; empty: only root and our own uid
  std::string checkFile;    // --check-policy: read this file, say what it grants, and end
  pid_t reloadPid = 0;      // --reload: check policyFile, then send this daemon SIGHUP
  std::string stateDir;     // the last good policy and the record of the rules in force
  bool printRules = false;  // --print-rules: show the rules the running daemon serves
  bool help = false;        // write the usage to standard output and end
  bool version = false;     // write the version to standard output and end
};

// "registryd VERSION\n", the answer to --version.
std::string registryVersionLine();

// Reads argv[1..argc); false for any word that is not one of the options, for --policy or
// --check-policy without a file (`--policy FILE` or `--policy=FILE`), for --reload without a
// pid above 0 or without --policy, for --state-dir without a directory, and for --check-policy,
// --reload or --print-rules beside the daemon's options or each other (--reload and
// --print-rules take --state-dir).
[[nodiscard]] bool parseRegistryOptions(int argc, const char* const* argv, RegistryOptions* out);

}  // namespace vantle::registry
