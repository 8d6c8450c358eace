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

#include "display_text.h"
#include "echo_object.h"
#include "host_log.h"
#include "service_host_options.h"
#include "unique_fd.h"
#include "vantle/object_host.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle::host {
namespace {

void say(const std::string& text) { aerr.write(text.data(), text.size()); }

// The serving process of --background: its own session, and standard input and output away
// from whoever started it (standard error stays: it is the log).
bool detach() {
  const pid_t child = ::fork();
  if (child < 0) {
    return false;
  }
  if (child > 0) {
    ::_exit(kExitOk);  // the names are registered: the caller may go on
  }
  ::setsid();
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    if (devNull > STDERR_FILENO) {
      ::close(devNull);
    }
  }
  return true;
}

}  // namespace

int runServiceHost(int argc, char** argv) {
  // Blocked from the start, so that a signal during registration ends the loop cleanly too.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  ServiceHostOptions options;
  std::string error;
  if (!parseServiceHostOptions(argc, argv, &options, &error)) {
    say(error);
    say(kServiceHostUsage);
    return kExitUsage;
  }

  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    say("service-host: no registry is running\n");
    return kExitFailure;
  }
  ObjectHost host(serviceManager);
  EchoSettings settings;
  settings.descriptor = String16(options.descriptor.c_str(), options.descriptor.size());
  settings.queryStatus = options.queryStatus;
  settings.callStatus = options.callStatus;
  settings.exitOnQuery = options.exitOnQuery;
  TextOutput* log = options.verbose ? &aerr : nullptr;
  for (const std::string& word : options.names) {
    String16 name(word.c_str(), word.size());
    const status_t status = host.publish(name, sp<EchoObject>::make(name, settings, &host, log));
    if (status != kOk) {
      say("service-host: cannot register " + logText(name.view()) + ": " + refusalReason(status) +
          "\n");
      return kExitFailure;
    }
  }
  if (options.background && !detach()) {
    say(std::string("service-host: cannot go to the background: ") + std::strerror(errno) + "\n");
    return kExitFailure;
  }

  const UniqueFd stopFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopFd) {
    say(std::string("service-host: signalfd: ") + std::strerror(errno) + "\n");
    return kExitFailure;
  }
  host.setExitOnRegistryLoss(options.exitOnRegistryLoss);
  host.setEventHandler(
      [verbose = options.verbose](const HostEvent& event) { say(eventLine(event, verbose)); });
  const status_t status = host.run(stopFd.get());
  if (status == kDeadObject) {
    say("service-host: registry connection lost\n");
    return kExitFailure;
  }
  if (status != kOk) {
    say("service-host: serving failed: " + std::string(std::strerror(-status)) + "\n");
    return kExitFailure;
  }
  // Ending here closes the registry connection: the names leave with it.
  return kExitOk;
}

}  // namespace vantle::host
