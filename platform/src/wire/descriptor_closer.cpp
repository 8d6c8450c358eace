// The closer: descriptors a peer sent unasked wait in one queue, and one thread closes them in
// turn, so that a close that blocks holds up nothing but the closes behind it. The thread is
// made when the queue gets something and no thread runs, and ends when the queue is empty; it
// takes no signals. The state is never destroyed, so that a thread still closing when the
// process exits finds it whole. A fork holds the lock, so that the child gets the queue whole,
// and the child, which has no closer thread, makes one when it next hands a descriptor over.
#include "wire/descriptor_closer.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "budget/uid_ledger.h"

// The kernel headers of older systems lack the option; its number is the generic one, which the
// architectures with a numbering of their own do not share.
#if !defined(SO_PASSRIGHTS) && !defined(__alpha__) && !defined(__mips__) && !defined(__hppa__) && \
    !defined(__sparc__)
#define SO_PASSRIGHTS 83
#endif

namespace vantle {
namespace {

std::atomic<bool> fallbackForced{false};

class Closer {
 public:
  static Closer& instance() {
    // Never destroyed: a closer thread may outlive main.
    static Closer* const closer = [] {
      auto* made = new Closer;
      ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] {
                         // The parent's thread and the close it was making stay there.
                         Closer& child = instance();
                         child.running_ = false;
                         if (child.closing_) {
                           child.settleLocked(child.closingSender_, child.closingCharged_);
                         }
                         child.mutex_.unlock();
                       });
      return made;
    }();
    return *closer;
  }

  bool take(UniqueFd fd, const DescriptorSender& sender) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool charged = ledger_.charge(sender.account, sender.privileged, 1);
    queue_.push_back(Pending{std::move(fd), sender, charged});
    ++pending_;
    startLocked();
    return charged;
  }

  bool hasRoomFor(const DescriptorSender& sender) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ledger_.fits(sender.account, sender.privileged, 1);
  }

  size_t pending() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
  }

 private:
  struct Pending {
    UniqueFd fd;
    DescriptorSender sender;
    bool charged = false;
  };

  Closer() = default;

  void startLocked() {
    if (running_) {
      return;
    }
    // The thread takes no signal: they stay with the threads that wait for them.
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now: what waits stays queued, and the next descriptor handed over tries again.
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  void run() {
    for (;;) {
      Pending next;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
        closing_ = true;
        closingSender_ = next.sender;
        closingCharged_ = next.charged;
      }
      next.fd.reset();
      const std::lock_guard<std::mutex> lock(mutex_);
      settleLocked(next.sender, next.charged);
    }
  }

  // One close done: its count and its charge given back.
  void settleLocked(const DescriptorSender& sender, bool charged) {
    closing_ = false;
    --pending_;
    if (charged) {
      ledger_.release(sender.account, sender.privileged, 1);
    }
  }

  mutable std::mutex mutex_;
  std::deque<Pending> queue_;
  UidLedger ledger_{{kMaxPendingClosesPerSender, kMaxPendingCloses, kReservedPendingCloses}};
  size_t pending_ = 0;  // queued, and the one being closed
  bool running_ = false;
  // The close the thread is making, for a fork's child, where no thread makes it.
  bool closing_ = false;
  DescriptorSender closingSender_;
  bool closingCharged_ = false;
};

}  // namespace

bool refuseDescriptors(int socket) {
#ifdef SO_PASSRIGHTS
  if (fallbackForced.load(std::memory_order_relaxed)) {
    return false;
  }
  const int off = 0;
  return ::setsockopt(socket, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
#else
  static_cast<void>(socket);
  return false;
#endif
}

bool closeElsewhere(UniqueFd fd, const DescriptorSender& sender) {
  if (!fd) {
    return true;
  }
  return Closer::instance().take(std::move(fd), sender);
}

bool closeElsewhere(std::vector<UniqueFd>* fds, const DescriptorSender& sender) {
  bool withinBound = true;
  for (UniqueFd& fd : *fds) {
    withinBound = closeElsewhere(std::move(fd), sender) && withinBound;
  }
  fds->clear();
  return withinBound;
}

bool closerHasRoomFor(const DescriptorSender& sender) {
  return Closer::instance().hasRoomFor(sender);
}

void closeConnection(UniqueFd socket, const DescriptorSender& sender) {
  if (!socket) {
    return;
  }
#ifdef SO_PASSRIGHTS
  int passes = 1;
  socklen_t length = sizeof passes;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PASSRIGHTS, &passes, &length) == 0 && passes == 0) {
    return;  // nothing unread in it can be a descriptor
  }
#endif
  // Once it is shut for reading nothing more arrives, and an empty queue holds no descriptor.
  int unread = 0;
  if (::shutdown(socket.get(), SHUT_RD) == 0 && ::ioctl(socket.get(), SIOCINQ, &unread) == 0 &&
      unread == 0) {
    return;
  }
  static_cast<void>(closeElsewhere(std::move(socket), sender));
}

size_t pendingCloses() { return Closer::instance().pending(); }

bool waitForPendingCloses(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (pendingCloses() != 0) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void forceDescriptorFallback(bool forced) {
  fallbackForced.store(forced, std::memory_order_relaxed);
}

}  // namespace vantle
