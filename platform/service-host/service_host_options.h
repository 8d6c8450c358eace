// service-host's command line:
//
//   service-host [--background] [--verbose] [--descriptor TEXT] [--query-status N]
//                [--call-status N] [--exit-on-query] [--exit-on-registry-loss]
//                [--threads N] NAME...
//   service-host --help | --version
//
// Options may stand before or among the names; "--" ends them, so that a name may begin with
// '-'. Option values may follow as the next word or after '='.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vantle/status.h"

namespace vantle::host {

struct ServiceHostOptions {
  bool background = false;
  bool verbose = false;
  bool exitOnQuery = false;
  bool exitOnRegistryLoss = false;
  bool help = false;     // write the usage to standard output and end; no NAME needed
  bool version = false;  // write the version to standard output and end; no NAME needed
  std::string descriptor = "demo.IEcho";
  status_t queryStatus = kOk;
  status_t callStatus = kOk;
  size_t threads = 1;              // the handler threads: 1 to kMaxThreads
  std::vector<std::string> names;  // as given: bytes, decoded as UTF-8 when registered
};

// The most handler threads --threads takes.
inline constexpr size_t kMaxThreads = 256;

// The usage text: on standard error after a bad command line, on standard output for --help.
extern const char kServiceHostUsage[];

// "service-host VERSION\n", the answer to --version.
std::string serviceHostVersionLine();

// Reads the command line into *options. False for an unknown option, a missing or bad value,
// or no NAME, with a one-line "service-host: ..." message (newline included) in *error.
[[nodiscard]] bool parseServiceHostOptions(int argc, char** argv, ServiceHostOptions* options,
                                           std::string* error);

}  // namespace vantle::host
