// The command line of registryd:
// `registryd [--background] [--verbose] [--policy FILE] [--help] [--version]`.
#pragma once

#include <string>
#include <string_view>

namespace vantle::registry {

inline constexpr std::string_view kRegistryUsage =
    "usage: registryd [--background] [--verbose] [--policy FILE] [--help] [--version]\n";

struct RegistryOptions {
  bool background = false;  // return once the daemon accepts connections
  bool verbose = false;     // one log line per request on standard error
  std::string policyFile;   // who may register which names; empty: only root and our own uid
  bool help = false;        // write the usage to standard output and end
  bool version = false;     // write the version to standard output and end
};

// "registryd VERSION\n", the answer to --version.
std::string registryVersionLine();

// Reads argv[1..argc); false for any word that is not one of the options, and for --policy
// without a file (`--policy FILE` or `--policy=FILE`).
bool parseRegistryOptions(int argc, const char* const* argv, RegistryOptions* out);

}  // namespace vantle::registry
