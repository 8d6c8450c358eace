// Option scan of registryd: four flags, each may be given more than once, and the policy file
// (the last one given counts); nothing else is taken.
#include "registry_options.h"

#include <vantle/version.h>

namespace vantle::registry {

bool parseRegistryOptions(int argc, const char* const* argv, RegistryOptions* out) {
  RegistryOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--background") {
      options.background = true;
    } else if (word == "--verbose") {
      options.verbose = true;
    } else if (word == "--policy" && i + 1 < argc && argv[i + 1][0] != '\0') {
      options.policyFile = argv[++i];
    } else if (word.starts_with("--policy=") && word.size() > 9) {
      options.policyFile = word.substr(9);
    } else if (word == "--help") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else {
      return false;
    }
  }
  *out = options;
  return true;
}

std::string registryVersionLine() { return "registryd " + std::string(kVersion) + "\n"; }

}  // namespace vantle::registry
