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
#include "process/start_answer.h"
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

// The end of a start in the background that a stop signal cut short: the parent that sent it
// writes the message; a signal from anyone else is this process's to tell.
int stoppedInBackground() {
  bool fromParent = false;
  const int signalNumber = takeStopSignal(&fromParent);
  if (fromParent || signalNumber == 0) {
    return kExitFailure;
  }
  return backgroundFailure("service-host", BackgroundStart::kStopped, signalNumber);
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
    if (pendingStopSignal() != 0) {
      return options.background ? stoppedInBackground() : kExitOk;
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

}  // namespace

int runServiceHost(int argc, char** argv) {
  // Blocked from the start, so that a signal during registration ends the start cleanly too.
  blockStopSignals();
  // A log reader that goes away must not end the host: its lines are dropped from then on.
  (void)::signal(SIGPIPE, SIG_IGN);
  const sigset_t stopSignals = stopSignalSet();

  ServiceHostOptions options;
  std::string error;
  if (!parseServiceHostOptions(argc, argv, &options, &error)) {
    say(error);
    say(kServiceHostUsage);
    return kExitUsage;
  }
  if (options.help || options.version) {
    return answerHelpOrVersion(
        "service-host", options.help ? std::string(kServiceHostUsage) : serviceHostVersionLine());
  }

  // With --background the serving process is the one that connects and registers, so that
  // the registry knows the pid that serves the names; the command still returns only once
  // they are registered, since the report comes after them. A child that fails says why on
  // standard error, and the command fails with it.
  UniqueFd ready;
  if (options.background) {
    int signalNumber = 0;
    const BackgroundStart start = startInBackground(&ready, &signalNumber);
    if (start == BackgroundStart::kReady) {
      return kExitOk;
    }
    if (start != BackgroundStart::kChild) {
      return backgroundFailure("service-host", start, signalNumber);
    }
    // A host that could not leave its caller's directory or streams serves all the same.
    static_cast<void>(detachFromCaller());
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

  const UniqueFd stopFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopFd) {
    say(std::string("service-host: signalfd: ") + std::strerror(errno) + "\n");
    return kExitFailure;
  }
  // In the process that serves (threads do not cross a fork), and before it reports ready.
  if (const status_t threads = host.setThreads(options.threads); threads != kOk) {
    logWriter.line("service-host: cannot start " + std::to_string(options.threads) +
                   " threads: " + std::strerror(-threads));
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
                              "service-host",
                              reported > 0 ? BackgroundStart::kStopped : BackgroundStart::kNoFork,
                              reported);
    }
  }
  host.setExitOnRegistryLoss(options.exitOnRegistryLoss);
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
