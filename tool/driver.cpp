// The driver: the frame around the three commands. It owns what they share: the run state,
// the usage text, the exit statuses and the option scan. The options count only before the
// command word, so that a later word such as a negative number after "i32" reaches the command
// as typed.
#include "driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "call_command.h"
#include "deadlines.h"
#include "registry_commands.h"
#include "run_state.h"
#include "vantle/service_manager.h"
#include "vantle/text_output.h"
#include "vantle/timeouts.h"

namespace vantle {
namespace {

// The usage text, written as one string and always the last output of a run.
constexpr char kUsage[] =
    "Usage: vantle [-h|-?]\n"
    "       vantle list\n"
    "       vantle check SERVICE\n"
    "       vantle call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// "h?" with a leading '+': scan only up to the first word that is no option and never reorder
// the vector. '?' in the string makes "-?" an option without a diagnostic; getopt's own
// diagnostic for any other letter stays on (opterr is left alone).
constexpr char kOptions[] = "+h?";

// Before a wait that may be long, what the run has printed goes out: a user who gives up on the
// wait with Ctrl-C keeps those lines, also through a pipe. Waits that end sooner cost nothing,
// so a listing whose peers answer still writes in large blocks.
void flushOutputBeforeALongWait() { aout.flush(); }

// Scans the options; every letter getopt reports, known or not, asks for the usage text.
void scanOptions(int argc, char** argv, RunState& state) {
  while (getopt(argc, argv, kOptions) != -1) {
    state.showUsage = true;
  }
}

// Runs the command named by the word at the word position, or reports that there is none.
void dispatch(int argc, char** argv, RunState& state) {
  const char* word = argv[optind];
  if (std::strcmp(word, "check") == 0) {
    ++optind;
    checkService(argc, argv, state);
  } else if (std::strcmp(word, "list") == 0) {
    ++optind;
    listServices(state);
  } else if (std::strcmp(word, "call") == 0) {
    ++optind;
    callService(argc, argv, state);
  } else {
    aerr << "vantle: Unknown command " << word << "\n";
    state.status = kStatusError;
    state.showUsage = true;
  }
}

// The run itself; vantleMain adds only what ends it when memory runs out.
int runTool(int argc, char** argv) {
  sp<ServiceManager> serviceManager = defaultServiceManager();
  // Once on every run, before the reference is tested: whatever the C library holds for
  // standard output goes out ahead of the tool's own output, which never passes through it.
  static_cast<void>(std::fflush(stdout));
  if (serviceManager == nullptr) {
    aerr << "vantle: Unable to get default service manager!"
         << "\n";
    return kStatusNoServiceManager;
  }

  serviceManager->setTimeout(kRegistryTimeout);
  setLongWaitHook(flushOutputBeforeALongWait);
  RunState state;
  state.serviceManager = serviceManager.get();
  scanOptions(argc, argv, state);
  if (optind >= argc) {
    state.showUsage = true;
  }
  if (!state.showUsage) {
    dispatch(argc, argv, state);
  }
  if (state.showUsage) {
    aout << kUsage;
  }

  // The service manager is the first thing acquired and the last released.
  serviceManager.clear();
  return state.status;
}

}  // namespace

int vantleMain(int argc, char** argv) {
  // Unwinding releases the service manager and every connection; the message itself needs no
  // allocation (aerr writes straight to its descriptor).
  try {
    return runTool(argc, argv);
  } catch (const std::bad_alloc&) {
    aout.flush();
    aerr << "vantle: out of memory\n";
    return kStatusError;
  }
}

}  // namespace vantle
