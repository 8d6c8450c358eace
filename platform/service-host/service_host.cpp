// service-host's run: options, registration, the optional move to the background, and the
// serving loop, ended by a signalfd so that SIGTERM and SIGINT stop it between calls.
#include "service_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/registry_connection.h"
#include "echo_object.h"
#include "host_log.h"
#include "process/log_writer.h"
#include "process/process_start.h"
#include "service_host_options.h"
#include "text/display_text.h"
#include "text/refusal_text.h"
#include "vantle/object_host.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"
#include "wire/unique_fd.h"

namespace vantle::host {
namespace {

void say(const std::string& text) { aerr.write(text.data(), text.size()); }

const char* signalName(int signalNumber) { return signalNumber == SIGINT ? "SIGINT" : "SIGTERM"; }

// The command's end when the daemon did not go on without it.
int backgroundFailure(BackgroundStart start, int signalNumber) {
  if (start == BackgroundStart::kStopped) {
    say(std::string("service-host: stopped by ") + signalName(signalNumber) +
        " before it served\n");
  } else if (start == BackgroundStart::kNoFork) {
    say(std::string("service-host: cannot go to the background: ") + std::strerror(errno) + "\n");
  }
  return kExitFailure;
}

// Registers every name. A stop signal that comes meanwhile ends the start: with
// --background the command fails (the names go with the connection), otherwise the host ends
// as it would while serving. kExitOk to go on serving, else the exit status (*done set).
int publishAll(ObjectHost& host, const ServiceHostOptions& options, LogWriter* log, bool* done) {
  EchoSettings settings;
  settings.descriptor = String16(options.descriptor.c_str(), options.descriptor.size());
  settings.queryStatus = options.queryStatus;
  settings.callStatus = options.callStatus;
  settings.exitOnQuery = options.exitOnQuery;
  *done = true;
  for (const std::string& word : options.names) {
    if (const int signalNumber = pendingStopSignal(); signalNumber != 0) {
      if (!options.background) {
        return kExitOk;
      }
      return backgroundFailure(BackgroundStart::kStopped, signalNumber);
    }
    String16 name(word.c_str(), word.size());
    const status_t status = host.publish(name, sp<EchoObject>::make(name, settings, &host, log));
    if (status != kOk) {
      say("service-host: cannot register " + logFieldText(name.view()) + ": " +
          refusalText(status) + "\n");
      return kExitFailure;
    }
  }
  *done = false;
  return kExitOk;
}

// Why there is no registry to serve with: nothing answers, or who holds the endpoint that is
// not believed, so that an administrator can find it (a squatter, a user's own registry).
std::string noRegistryText() {
  ucred holder{};
  if (registryEndpointHolder(&holder) == kOk && !isTrustedRegistry(holder)) {
    return untrustedRegistryText(holder);
  }
  return "no registry is running";
}

// --help or --version: asked for, so the answer goes to standard output; a failed write of it
// is a failure.
int answerHelpOrVersion(const ServiceHostOptions& options) {
  const std::string text = options.help ? std::string(kServiceHostUsage) : serviceHostVersionLine();
  aout.write(text.data(), text.size());
  aout.flush();
  if (aout.failed()) {
    say("service-host: cannot write to standard output\n");
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int runServiceHost(int argc, char** argv) {
  // Blocked from the start, so that a signal during registration ends the start cleanly too.
  blockStopSignals();
  // A log reader that goes away must not end the host: its lines are dropped from then on.
  (void)::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);

  ServiceHostOptions options;
  std::string error;
  if (!parseServiceHostOptions(argc, argv, &options, &error)) {
    say(error);
    say(kServiceHostUsage);
    return kExitUsage;
  }
  if (options.help || options.version) {
    return answerHelpOrVersion(options);
  }

  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    say("service-host: " + noRegistryText() + "\n");
    return kExitFailure;
  }
  ObjectHost host(serviceManager);
  // Every line from here on goes through the log that never waits: a reader that does not
  // read holds up no call.
  LogWriter logWriter(STDERR_FILENO, "service-host");
  LogWriter* log = options.verbose ? &logWriter : nullptr;
  bool done = false;
  if (const int status = publishAll(host, options, log, &done); done) {
    return status;
  }
  UniqueFd ready;
  if (options.background) {
    int signalNumber = 0;
    const BackgroundStart start = startInBackground(&ready, &signalNumber);
    if (start == BackgroundStart::kReady) {
      // The serving child holds the registry connection now; this copy goes without a word.
      ::_exit(kExitOk);
    }
    if (start != BackgroundStart::kChild) {
      ::_exit(backgroundFailure(start, signalNumber));
    }
    // A host that could not leave its caller's directory or streams serves all the same.
    static_cast<void>(detachFromCaller());
  }

  const UniqueFd stopFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopFd) {
    say(std::string("service-host: signalfd: ") + std::strerror(errno) + "\n");
    return kExitFailure;
  }
  // Serving from here on: the caller of --background may go on, unless it was asked to stop.
  // A stop signal sent to this process meanwhile ends it here, and its parent then fails
  // without a word: the message is this process's to write.
  if (ready) {
    bool fromParent = false;
    if (const int reported = reportReady(&ready, &fromParent); reported != 0) {
      return fromParent ? kExitFailure
                        : backgroundFailure(
                              reported > 0 ? BackgroundStart::kStopped : BackgroundStart::kNoFork,
                              reported);
    }
  }
  host.setExitOnRegistryLoss(options.exitOnRegistryLoss);
  host.setThreads(options.threads);
  host.setEventHandler([verbose = options.verbose, &logWriter](const HostEvent& event) {
    if (const std::string line = eventLine(event, verbose); !line.empty()) {
      logWriter.line(line);
    }
  });
  host.setOutput(
      logWriter.fd(), [&logWriter] { return logWriter.backlogged(); },
      [&logWriter] { logWriter.flush(); });
  const status_t status = host.run(stopFd.get());
  if (status == kDeadObject) {
    logWriter.line("service-host: registry connection lost");
    return kExitFailure;
  }
  if (status != kOk) {
    logWriter.line("service-host: serving failed: " + std::string(std::strerror(-status)));
    return kExitFailure;
  }
  // Ending here closes the registry connection: the names leave with it.
  return kExitOk;
}

}  // namespace vantle::host
