// Option scan of registryd: flags that may each be given more than once, and the words with a
// value (the last one given counts); nothing else is taken.
#include "registry_options.h"

#include <vantle/version.h>

#include <charconv>
#include <climits>

namespace vantle::registry {
namespace {

// A pid of a process to signal: decimal, above 0 (0 and negative numbers signal whole groups).
bool readPid(std::string_view word, pid_t* pid) {
  int value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || value <= 0) {
    return false;
  }
  *pid = value;
  return true;
}

enum class Value { kNotThis, kGiven, kMissing };

// The value of `--NAME VALUE` or `--NAME=VALUE` at argv[*i], moving *i past it. An empty value
// is a missing one.
Value valueOption(std::string_view name, int argc, const char* const* argv, int* i,
                  std::string_view* value) {
  const std::string_view word = argv[*i];
  if (word == name) {
    if (*i + 1 >= argc || argv[*i + 1][0] == '\0') {
      return Value::kMissing;
    }
    *value = argv[++*i];
    return Value::kGiven;
  }
  if (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=') {
    *value = word.substr(name.size() + 1);
    return value->empty() ? Value::kMissing : Value::kGiven;
  }
  return Value::kNotThis;
}

}  // namespace

bool parseRegistryOptions(int argc, const char* const* argv, RegistryOptions* out) {
  RegistryOptions options;
  bool reload = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    std::string_view value;
    if (word == "--background") {
      options.background = true;
    } else if (word == "--verbose") {
      options.verbose = true;
    } else if (word == "--help") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--print-rules") {
      options.printRules = true;
    } else if (const Value state = valueOption("--state-dir", argc, argv, &i, &value);
               state != Value::kNotThis) {
      if (state == Value::kMissing) {
        return false;
      }
      options.stateDir = value;
    } else if (const Value policy = valueOption("--policy", argc, argv, &i, &value);
               policy != Value::kNotThis) {
      if (policy == Value::kMissing) {
        return false;
      }
      options.policyFile = value;
    } else if (const Value check = valueOption("--check-policy", argc, argv, &i, &value);
               check != Value::kNotThis) {
      if (check == Value::kMissing) {
        return false;
      }
      options.checkFile = value;
    } else if (valueOption("--reload", argc, argv, &i, &value) != Value::kNotThis) {
      if (!readPid(value, &options.reloadPid)) {
        return false;
      }
      reload = true;
    } else {
      return false;
    }
  }
  const bool daemonOptions = options.background || options.verbose;
  const bool checking = !options.checkFile.empty();
  if (checking && (daemonOptions || reload || !options.policyFile.empty() ||
                   !options.stateDir.empty() || options.printRules)) {
    return false;
  }
  if (reload && (daemonOptions || options.policyFile.empty() || options.printRules)) {
    return false;
  }
  if (options.printRules && (daemonOptions || !options.policyFile.empty())) {
    return false;
  }
  *out = options;
  return true;
}

std::string registryVersionLine() { return "registryd " + std::string(kVersion) + "\n"; }

}  // namespace vantle::registry
