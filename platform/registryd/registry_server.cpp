// The registry's event loop: its rounds, its signals, its log, and the policy's verdicts on the
// names held. Peers come and go in registry_peers.cpp, are served in turn in
// registry_serving.cpp, and their requests are handled in registry_requests.cpp.
#include "registry_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "change_log.h"
#include "process/process_start.h"
#include "registry_limits.h"
#include "registry_loop.h"
#include "text/display_text.h"
#include "wire/descriptor_closer.h"
#include "wire/message_payloads.h"

namespace vantle::registry {

RegistryServer::RegistryServer(UniqueFd listener, LogSink log)
    : listener_(std::move(listener)),
      log_(std::move(log)),
      ownership_(::geteuid()),
      owners_(::geteuid()),
      table_(::geteuid()),
      nextId_(kFirstPeerId),
      readBuffer_(kReadChunk) {
  turns_.emplace(UidLedger::Caps{kRequestsPerAccountRound, SIZE_MAX, SIZE_MAX});
}

RegistryServer::~RegistryServer() = default;

status_t RegistryServer::init() {
  // The stop signals and SIGHUP, the policy's reload, all taken by the loop.
  sigset_t signals = stopSignalSet();
  sigaddset(&signals, SIGHUP);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    return -errno;
  }
  signals_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    return -errno;
  }
  // Peers send requests, never descriptors: the kernel refuses them on every connection taken
  // in (they inherit it), and where it cannot, they go to the closer.
  static_cast<void>(refuseDescriptors(listener_.get()));
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) {
    return -errno;
  }
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  readOwners();
  // ICU's confusables data is read now, so that the first add costs what every other does.
  static_cast<void>(lookalikeSkeleton(u"vantle"));
  for (auto [fd, token] :
       {std::pair{listener_.get(), kListenerToken}, std::pair{signals_.get(), kSignalToken}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      return -errno;
    }
  }
  if (watchedFd_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWatchedToken;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watchedFd_, &event) != 0) {
      return -errno;
    }
  }
  return kOk;
}

status_t RegistryServer::run() {
  epoll_event events[kMaxEvents];
  while (!stopping_) {
    // Peers with requests left over from the last round are served without waiting.
    const int count =
        ::epoll_wait(epoll_.get(), events, kMaxEvents, nextRound_.empty() ? refusalWaitMs() : 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    // Hang-ups first. A peer that hung up is gone: nothing it still sent is answered, and its
    // names go before any request of this round is read, so that none of them hands it out.
    for (int i = 0; i < count; ++i) {
      if (Peer* peer = hungUp(events[i]) ? find(events[i].data.u64) : nullptr) {
        close(*peer);
      }
    }
    serveLeftOver();
    for (int i = 0; i < count && !stopping_; ++i) {
      const uint64_t token = events[i].data.u64;
      if (hungUp(events[i])) {
        continue;
      }
      if (token == kSignalToken) {
        onSignal();
      } else if (token == kLogToken) {
        logWriter_->flush();
      } else if (token == kWatchedToken) {
        onWatched_();
      } else if (token == kListenerToken) {
        acceptPeers();
      } else if (Peer* peer = find(token)) {
        serveEvent(*peer, events[i].events);
      }
    }
    endRound();
    returnFreedMemory();
    logDueRefusals();
    tendLog();
  }
  return kOk;
}

void RegistryServer::onSignal() {
  signalfd_siginfo info;
  if (::read(signals_.get(), &info, sizeof info) != sizeof info) {
    return;
  }
  if (info.ssi_signo != SIGHUP) {
    flushRefusals();
    stopping_ = true;
    return;
  }
  readOwners();
  if (onHangUp_) {
    onHangUp_();
  }
}

void RegistryServer::tendLog() {
  if (logWriter_ == nullptr) {
    return;
  }
  const bool wanted = logWriter_->backlogged();
  if (wanted == watchingLog_) {
    return;
  }
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u64 = kLogToken;
  // A log that cannot be watched is written whenever the loop comes round, as before.
  if (::epoll_ctl(epoll_.get(), wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, logWriter_->fd(), &event) ==
      0) {
    watchingLog_ = wanted;
  }
}

Peer* RegistryServer::find(ConnectionId id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

void RegistryServer::log(std::string_view verb, std::u16string_view name) {
  if (!log_) {
    return;
  }
  std::string line(verb);
  if (verb != "list") {
    line += ' ';
    line += logFieldText(name);
  }
  log_(line);
}

size_t RegistryServer::setPolicy(RegistryPolicy policy) {
  lookalikeGrants_.reset(policy);
  ownership_.replaceRules(std::move(policy));
  const std::vector<RemovedName> dropped =
      table_.removeUnless([this](std::u16string_view name, const NameOwner& owner) {
        return ownership_.check(owner.uid, name) == kOk;
      });
  for (const RemovedName& gone : dropped) {
    Peer* host = find(gone.owner.connection);
    ucred holder{};
    holder.uid = gone.owner.uid;
    if (host != nullptr) {
      holder = host->credentials;
    }
    notice(changeLogLine("remove", gone.name, holder, kOk) + " reason=policy");
    tellWatchers(wire::WatchEventKind::kDropped, gone.name, gone.owner.uid, gone.owner.pid);
    if (host != nullptr) {
      tellDropped(*host, gone);
    }
  }
  return dropped.size();
}

// The host learns that its name went, so that it can ask for it again; a host that does not read
// its messages is dropped by the caps, as for any message.
void RegistryServer::tellDropped(Peer& host, const RemovedName& gone) {
  const Parcel payload = wire::encodeName(String16(std::u16string(gone.name)));
  queue(
      host,
      wire::header(wire::Kind::kNameDropped, gone.owner.handle, wire::statusCode(kPermissionDenied),
                   0, static_cast<uint32_t>(payload.dataSize())),
      payload.data());
  flush(host);
  updateInterest(host);
}

void RegistryServer::notice(const std::string& line) {
  if (logWriter_ != nullptr) {
    logWriter_->line(line);
  } else if (log_) {
    log_(line);
  }
}

void RegistryServer::logRefusal(const Peer& peer, std::u16string_view name, std::string line) {
  const std::string now =
      refusals_.refused(peer.credentials.uid, peer.privileged(), peer.credentials.pid, name,
                        std::move(line), RefusalLog::Clock::now());
  if (!now.empty()) {
    notice(now);
  }
}

void RegistryServer::logDueRefusals() {
  const std::optional<RefusalLog::Clock::time_point> next = refusals_.nextDue();
  if (next && *next <= RefusalLog::Clock::now()) {
    for (const std::string& line : refusals_.due(RefusalLog::Clock::now())) {
      notice(line);
    }
  }
}

int RegistryServer::refusalWaitMs() const {
  const std::optional<RefusalLog::Clock::time_point> next = refusals_.nextDue();
  if (!next) {
    return -1;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - RefusalLog::Clock::now());
  return static_cast<int>(std::max<int64_t>(wait.count(), 0));
}

void RegistryServer::flushRefusals() {
  for (const std::string& line : refusals_.flush()) {
    notice(line);
  }
}

void RegistryServer::logChange(std::string_view verb, std::u16string_view name, const ucred& peer,
                               status_t status, std::string_view detail) {
  if (log_) {
    log_(changeLogLine(verb, name, peer, status, detail));
  }
}

}  // namespace vantle::registry
