// The command line of registryd: `registryd [--background] [--verbose]`.
#pragma once

#include <string_view>

namespace vantle::registry {

inline constexpr std::string_view kRegistryUsage = "usage: registryd [--background] [--verbose]\n";

struct RegistryOptions {
  bool background = false;  // return once the daemon accepts connections
  bool verbose = false;     // one log line per request on standard error
};

// Reads argv[1..argc); false for any word that is not one of the options.
bool parseRegistryOptions(int argc, const char* const* argv, RegistryOptions* out);

}  // namespace vantle::registry
