// The watch command (watch_command.h). SIGINT and SIGTERM are taken through a descriptor polled
// beside the registry's socket, so that an interruption between events ends the run at once and
// with exit status 0, and one during a write lets the line finish first.
#include "watch_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "client/registry_watch.h"
#include "stop_signals.h"
#include "vantle/text_output.h"
#include "vantle/unicode.h"
#include "wire/unique_fd.h"

namespace vantle::ctl {
namespace {

EventKind kindOf(wire::WatchEventKind kind) {
  switch (kind) {
    case wire::WatchEventKind::kRegistered:
      return EventKind::kRegistered;
    case wire::WatchEventKind::kRemoved:
      return EventKind::kRemoved;
    case wire::WatchEventKind::kDropped:
      return EventKind::kDropped;
    case wire::WatchEventKind::kRefused:
      return EventKind::kRefused;
    case wire::WatchEventKind::kHostLost:
      return EventKind::kHostLost;
    case wire::WatchEventKind::kLost:
      break;
  }
  return EventKind::kLost;
}

// False once standard output takes no more (a reader that went, with SIGPIPE ignored): the run
// ends then, and main says so, rather than watching on for nobody.
bool writeEvent(const wire::WatchEventPayload& event, const CtlRun& run) {
  const WatchEvent view = watchEventOf(event);
  const std::string text = run.json ? jsonLine(eventJson(view)) : eventLine(view);
  aout.write(text.data(), text.size());
  aout.flush();
  return !aout.failed();
}

}  // namespace

bool checkWatchWords(int wordCount, char** words) {
  if (wordCount > 1) {
    complain("watch takes at most a PATTERN");
    return false;
  }
  if (wordCount == 1 && words[0][0] == '\0') {
    complain("watch needs a PATTERN that is not empty");
    return false;
  }
  return true;
}

WatchEvent watchEventOf(const wire::WatchEventPayload& event) {
  WatchEvent view;
  view.time = WallClock::time_point(std::chrono::milliseconds(event.timeMs));
  view.kind = kindOf(event.kind);
  view.name = event.name;
  view.uid = event.uid;
  view.pid = event.pid;
  if (event.ruleLine != 0) {
    view.rule = utf16ToUtf8(event.ruleFile) + ":" + std::to_string(event.ruleLine);
  }
  view.lost = event.count;
  return view;
}

int watchCommand(int wordCount, char** words, const CtlRun& run) {
  const UniqueFd signals = takeStopSignals();
  if (!signals) {
    return kStatusError;
  }
  const String16 pattern = wordCount == 1 ? String16(words[0]) : String16();
  std::unique_ptr<RegistryWatch> watch;
  const status_t started = RegistryWatch::start(pattern, kRegistryTimeout, &watch);
  if (started == kBadValue) {
    complain(fieldText(pattern.view()) + " is not a pattern of names (NAME or PREFIX*)");
    return kStatusError;
  }
  if (started != kOk) {
    complain(started == kTimedOut ? "the registry did not answer" : "cannot reach the registry");
    return kStatusNoRegistry;
  }
  for (;;) {
    // An interruption is seen between any two events, also while they stream in.
    signalfd_siginfo stop{};
    if (::read(signals.get(), &stop, sizeof stop) == static_cast<ssize_t>(sizeof stop)) {
      return kStatusOk;
    }
    wire::WatchEventPayload event;
    bool got = false;
    if (const status_t status = watch->take(&event, &got); status != kOk) {
      complain("lost the connection to the registry");
      return kStatusNoRegistry;
    }
    if (got) {
      if (!writeEvent(event, run)) {
        return kStatusError;
      }
      continue;
    }
    pollfd waiters[2] = {{signals.get(), POLLIN, 0}, {watch->fd(), POLLIN, 0}};
    if (::poll(waiters, 2, -1) < 0 && errno != EINTR) {
      complain("cannot wait for the registry");
      return kStatusError;
    }
  }
}

}  // namespace vantle::ctl
