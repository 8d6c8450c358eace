// service-host's option scan, with getopt_long. Status values are whole decimal words in the
// int32 range, with an optional sign.
#include "service_host_options.h"

#include <getopt.h>
#include <vantle/version.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vantle::host {
namespace {

enum OptionId : int {
  kBackground = 256,
  kVerbose,
  kDescriptor,
  kQueryStatus,
  kCallStatus,
  kExitOnQuery,
  kExitOnRegistryLoss,
  kThreads,
  kHelpOption,
  kVersionOption,
};

const option kLongOptions[] = {
    {"background", no_argument, nullptr, kBackground},
    {"verbose", no_argument, nullptr, kVerbose},
    {"descriptor", required_argument, nullptr, kDescriptor},
    {"query-status", required_argument, nullptr, kQueryStatus},
    {"call-status", required_argument, nullptr, kCallStatus},
    {"exit-on-query", no_argument, nullptr, kExitOnQuery},
    {"exit-on-registry-loss", no_argument, nullptr, kExitOnRegistryLoss},
    {"threads", required_argument, nullptr, kThreads},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

[[nodiscard]] bool readStatus(const char* word, status_t* out) {
  if (word == nullptr) {
    return false;
  }
  // strtol would skip leading blanks; a status word has none.
  const char first = *word;
  if (!(first == '-' || first == '+' || (first >= '0' && first <= '9'))) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(word, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *out = static_cast<status_t>(value);
  return true;
}

// A thread count: a whole decimal word from 1 to kMaxThreads, digits only.
[[nodiscard]] bool readThreads(const char* word, size_t* out) {
  if (word == nullptr || *word < '0' || *word > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(word, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxThreads) {
    return false;
  }
  *out = value;
  return true;
}

// Whether the word is "--NAME" or "--NAME=...".
bool isWholeName(const char* word, const char* name) {
  if (std::strncmp(word, "--", 2) != 0) {
    return false;
  }
  const size_t length = std::strlen(name);
  return std::strncmp(word + 2, name, length) == 0 &&
         (word[2 + length] == '\0' || word[2 + length] == '=');
}

}  // namespace

const char kServiceHostUsage[] =
    "usage: service-host [--background] [--verbose] [--descriptor TEXT] [--query-status N]\n"
    "                    [--call-status N] [--exit-on-query] [--exit-on-registry-loss]\n"
    "                    [--threads N] NAME...\n"
    "       service-host --help | --version\n";

std::string serviceHostVersionLine() { return "service-host " + std::string(kVersion) + "\n"; }

bool parseServiceHostOptions(int argc, char** argv, ServiceHostOptions* options,
                             std::string* error) {
  *options = ServiceHostOptions();
  optind = 0;  // a full restart of the scanner, so that it can be run more than once
  opterr = 0;  // the messages are ours
  for (;;) {
    int index = -1;
    const int id = getopt_long(argc, argv, ":", kLongOptions, &index);
    if (id == -1) {
      break;
    }
    // The option's own word: the one before its value when the value was the next word.
    const char* word = (optarg != nullptr && optind >= 2 && optarg == argv[optind - 1])
                           ? argv[optind - 2]
                           : argv[optind - 1];
    if (index >= 0 && !isWholeName(word, kLongOptions[index].name)) {
      // getopt_long takes any unambiguous abbreviation; the options are their full names.
      const std::string given(word, std::strcspn(word, "="));
      *error = "service-host: unknown option " + given + "\n";
      return false;
    }
    switch (id) {
      case kBackground:
        options->background = true;
        break;
      case kVerbose:
        options->verbose = true;
        break;
      case kExitOnQuery:
        options->exitOnQuery = true;
        break;
      case kExitOnRegistryLoss:
        options->exitOnRegistryLoss = true;
        break;
      case kHelpOption:
        options->help = true;
        break;
      case kVersionOption:
        options->version = true;
        break;
      case kDescriptor:
        options->descriptor = optarg != nullptr ? optarg : "";
        break;
      case kThreads:
        if (!readThreads(optarg, &options->threads)) {
          *error = std::string("service-host: not a thread count (1 to ") +
                   std::to_string(kMaxThreads) + "): " + optarg + "\n";
          return false;
        }
        break;
      case kQueryStatus:
      case kCallStatus:
        if (!readStatus(optarg,
                        id == kQueryStatus ? &options->queryStatus : &options->callStatus)) {
          *error = std::string("service-host: not a status: ") + optarg + "\n";
          return false;
        }
        break;
      case ':':
        *error = std::string("service-host: option ") + word + " needs a value\n";
        return false;
      default: {
        // A short option letter is named on its own: it may sit inside a cluster.
        // (For a long option getopt_long leaves its own value in optopt, not a letter.)
        const bool shortLetter = std::strncmp(word, "--", 2) != 0 && optopt > 0 && optopt < 256;
        const std::string named =
            shortLetter ? std::string("-") + static_cast<char>(optopt) : std::string(word);
        *error = "service-host: unknown option " + named + "\n";
        return false;
      }
    }
  }
  for (int i = optind; i < argc; ++i) {
    options->names.emplace_back(argv[i]);
  }
  if (options->names.empty() && !options->help && !options->version) {
    *error = "service-host: no NAME given\n";
    return false;
  }
  return true;
}

}  // namespace vantle::host
