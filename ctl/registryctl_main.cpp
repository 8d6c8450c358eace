// The driver of registryctl: the option scan, the table of commands, and the service manager,
// acquired only by a command that asks the registry, so that --help and a usage error need
// none.
#include "registryctl_main.h"

#include <getopt.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "admin_commands.h"
#include "ctl_run.h"
#include "monitor_command.h"
#include "ping_command.h"
#include "stats_command.h"
#include "vantle/service_manager.h"
#include "vantle/text_output.h"
#include "vantle/version.h"
#include "watch_command.h"

namespace vantle::ctl {

// Drives one run of the tool: it scans the options into a CtlRun, finds the command word in a
// table, checks the command's words and only then connects to the registry and runs it. Help,
// version and usage errors return before any connection is made. Control passes from
// registryctlMain through runCtl to runCommand, and each step hands back an exit status instead of
// ending the process. The scan leaves its position in getopt's global optind, which runCtl reads
// to find the command, so scanning must come first. The error helpers complain and registryFailure
// are shared with the commands.
const char kRegistryctlUsage[] =
    "Usage: registryctl [--json] list | status NAME | rules | explain USER NAME\n"
    "       registryctl [--json] usage [USER] | ping NAME [COUNT] | watch [PATTERN]\n"
    "       registryctl [--json] stats [NAME...] | holders NAME\n"
    "       registryctl [--json] monitor [--uid U] [--code C] [--bytes] [NAME...]\n"
    "       registryctl capture [--uid U] [--code C] FILE [NAME...]\n"
    "       registryctl --help | --version\n"
    "Commands:\n"
    "   list: List every name with its owner's pid, process, user, unit and since when.\n"
    "   status: Show NAME's owner, its host's other names and the rule that granted it.\n"
    "   rules: List the rules in force and where they came from.\n"
    "   explain: Say whether USER (a name or a uid) may own NAME, and which rule decides.\n"
    "   usage: Show each uid's share of the registry's budgets (USER's only, if given).\n"
    "   ping: Look NAME up and time COUNT (default 4) descriptor queries.\n"
    "   watch: Print each change to the names PATTERN (NAME or PREFIX*) matches, until\n"
    "          interrupted.\n"
    "   stats: Show the calls each host counted for NAME (default: every name).\n"
    "   holders: Show the clients holding objects of the host of NAME.\n"
    "   monitor: Show each call to NAME as it happens (default: every name).\n"
    "   capture: Write each call to NAME, with its bytes, to FILE as pcapng.\n"
    "Options:\n"
    "   --json: Write the result as JSON (watch and monitor: one object per line).\n"
    "   --uid U, --code C: Only the calls of caller uid U, or with code C.\n"
    "   --bytes: Show each call's request and reply bytes as hex.\n";

// The literals are joined at compile time, so the returned view refers to static storage and stays
// valid.
std::string_view registryctlVersion() { return "registryctl " VANTLE_VERSION_STRING "\n"; }

namespace {

// A command: its word, the check of its words (made before the registry is asked, so that a
// usage error needs none), and its run.
struct Command {
  const char* word;
  bool (*check)(int wordCount, char** words);
  // runCommand also passes this pointer to asksOnItsOwnConnection to learn whether the command
  // needs the shared service manager.
  int (*run)(int wordCount, char** words, const CtlRun& run);
};

// Looked up by exact word, so abbreviations are not accepted. A new command needs its row here and
// its text in kRegistryctlUsage.
constexpr Command kCommands[] = {
    {"list", checkListWords, listCommand},          {"status", checkStatusWords, statusCommand},
    {"rules", checkRulesWords, rulesCommand},       {"explain", checkExplainWords, explainCommand},
    {"usage", checkUsageWords, usageCommand},       {"ping", checkPingWords, pingCommand},
    {"stats", checkStatsWords, statsCommand},       {"holders", checkHoldersWords, holdersCommand},
    {"watch", checkWatchWords, watchCommand},       {"monitor", checkMonitorWords, monitorCommand},
    {"capture", checkCaptureWords, captureCommand},
};

// What the options as a whole ask for; kRun means that the command word comes next.
enum class Ask { kRun, kHelp, kVersion, kUsageError };

// The codes returned for options that have only a long form. They must differ from each other,
// from 'h', and from the '?' and -1 that getopt_long returns itself.
constexpr int kJsonOption = 1;
constexpr int kVersionOption = 2;
constexpr int kUidOption = 3;
constexpr int kCodeOption = 4;
constexpr int kBytesOption = 5;

// GNU getopt_long moves the words that are not options behind the options, so "list --json" works
// like "--json list". Afterwards optind is the index of the first such word in the reordered argv.
Ask scanOptions(int argc, char** argv, CtlRun* run) {
  static const option kLongOptions[] = {{"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, kVersionOption},
                                        {"json", no_argument, nullptr, kJsonOption},
                                        {"uid", required_argument, nullptr, kUidOption},
                                        {"code", required_argument, nullptr, kCodeOption},
                                        {"bytes", no_argument, nullptr, kBytesOption},
                                        {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages are ours
  Ask ask = Ask::kRun;
  for (int letter; (letter = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1;) {
    switch (letter) {
      case 'h':
        // Help replaces version but not a usage error, so "--version --help" and "--help
        // --version" both show the help.
        ask = ask == Ask::kUsageError ? ask : Ask::kHelp;
        break;
      case kVersionOption:
        ask = ask == Ask::kRun ? Ask::kVersion : ask;
        break;
      case kJsonOption:
        run->json = true;
        break;
      case kUidOption:
        // Kept as the word given; its form is not checked during the scan.
        run->monitor.uid = optarg;
        break;
      case kCodeOption:
        run->monitor.code = optarg;
        break;
      case kBytesOption:
        run->monitor.bytes = true;
        break;
      default:
        complain(std::string("unknown option ") + argv[optind - 1]);
        // The scan goes on, so each bad option gets its own message, and no later option can turn
        // the result back into help or version.
        ask = Ask::kUsageError;
        break;
    }
  }
  return ask;
}

void write(std::string_view text) { aout.write(text.data(), text.size()); }

int runCommand(const Command& command, int wordCount, char** words, CtlRun run) {
  if (!command.check(wordCount, words)) {
    aerr << "Try 'registryctl --help'.\n";
    return kStatusError;
  }
  // The form follows standard output alone; redirecting only standard error leaves the terminal
  // form in place.
  run.form = ::isatty(STDOUT_FILENO) == 1 ? TextForm::kTerminal : TextForm::kPiped;
  // These commands return before the shared manager is acquired, so they run without
  // run.serviceManager having been set here.
  if (asksOnItsOwnConnection(command.run)) {
    return command.run(wordCount, words, run);
  }
  // This local reference keeps the manager alive during the command, while run carries only a raw
  // pointer to it. A command must not keep that pointer after it returns.
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    complain("cannot reach the registry");
    return kStatusNoRegistry;
  }
  // Set before the command runs, so that its first call to the registry already has this limit.
  serviceManager->setTimeout(kRegistryTimeout);
  run.serviceManager = serviceManager.get();
  return command.run(wordCount, words, run);
}

int runCtl(int argc, char** argv) {
  CtlRun run;
  switch (scanOptions(argc, argv, &run)) {
    case Ask::kHelp:
      write(kRegistryctlUsage);
      return kStatusOk;
    case Ask::kVersion:
      write(registryctlVersion());
      return kStatusOk;
    case Ask::kUsageError:
      aerr << "Try 'registryctl --help'.\n";
      return kStatusError;
    case Ask::kRun:
      break;
  }
  // A missing command is an error, so the usage goes to the error stream with a failing status,
  // whereas --help writes the same text to standard output and succeeds.
  if (optind >= argc) {
    aerr.write(kRegistryctlUsage, std::strlen(kRegistryctlUsage));
    return kStatusError;
  }
  const char* word = argv[optind];
  const bool filtered = std::strcmp(word, "monitor") == 0 || std::strcmp(word, "capture") == 0;
  // Refused rather than ignored, so nobody takes unfiltered output for filtered. The test precedes
  // the table lookup, so an unknown command given with --bytes gets this message.
  if (run.monitor.given() && !filtered) {
    complain("--uid, --code and --bytes are options of monitor and capture");
    aerr << "Try 'registryctl --help'.\n";
    return kStatusError;
  }
  for (const Command& command : kCommands) {
    if (std::strcmp(word, command.word) == 0) {
      // For "registryctl --json ping demo 3" argc is 5 and optind 2: the command gets 5 - 2 - 1 =
      // 2 words, starting at argv[3].
      return runCommand(command, argc - optind - 1, argv + optind + 1, run);
    }
  }
  complain(std::string("unknown command ") + word);
  aerr << "Try 'registryctl --help'.\n";
  return kStatusError;
}

}  // namespace

// Builds the whole line first, so that prefix, text and newline reach aerr in one write.
void complain(std::string_view text) {
  std::string line = "registryctl: ";
  line.append(text);
  line.push_back('\n');
  aerr.write(line.data(), line.size());
}

// Here kStatusOk means only that the registry itself did not fail. The status may still be another
// error, such as kNameNotFound, which the caller has to handle, as lookupFailure does.
int registryFailure(status_t status) {
  if (status == kDeadObject) {
    complain("lost the connection to the registry");
    return kStatusNoRegistry;
  }
  if (status == kTimedOut) {
    complain("the registry did not answer");
    return kStatusNoRegistry;
  }
  return kStatusOk;
}

int registryctlMain(int argc, char** argv) {
  try {
    return runCtl(argc, argv);
  } catch (const std::bad_alloc&) {
    // Flushes what the command had already written, so that it comes out before the error message.
    aout.flush();
    aerr << "registryctl: out of memory\n";
    return kStatusError;
  }
}

}  // namespace vantle::ctl
