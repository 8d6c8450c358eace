// The thread that reads the policy again.
#include "policy_reload.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <system_error>

namespace vantle::registry {
namespace {

// The record without its rules: what a read needs of the rules in force, without a copy of
// every rule.
ServedRules headerOf(const ServedRules& served) {
  ServedRules header;
  header.source = served.source;
  header.pid = served.pid;
  header.file = served.file;
  header.readFrom = served.readFrom;
  header.acceptedAt = served.acceptedAt;
  header.fault = served.fault;
  return header;
}

}  // namespace

PolicyReloader::PolicyReloader(std::string file, PolicyState state, pid_t pid, UserResolver users)
    : file_(std::move(file)), state_(std::move(state)), pid_(pid), users_(std::move(users)) {
  if (file_.empty()) {
    return;
  }
  done_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done_) {
    return;
  }
  try {
    worker_ = std::thread([this] { serve(); });
  } catch (const std::system_error&) {
    done_.reset();  // no thread: reads run on the loop, as they must
  }
}

PolicyReloader::~PolicyReloader() {
  if (!worker_.joinable()) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  asked_.notify_one();
  worker_.join();
}

PolicyLoad PolicyReloader::read(const ServedRules& current) const {
  PolicyLoad load =
      loadOnReload(file_, state_, current, static_cast<int64_t>(::time(nullptr)), users_);
  if (load.take) {
    publishServed(state_, load.served, pid_, &load.lines);
  }
  return load;
}

void PolicyReloader::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    asked_.wait(lock, [this] { return stopping_ || read_ == Read::kAsked; });
    if (stopping_) {
      return;
    }
    read_ = Read::kReading;
    const ServedRules current = against_;
    lock.unlock();
    PolicyLoad load = read(current);
    lock.lock();
    outcome_ = std::move(load);
    read_ = Read::kDone;
    const uint64_t one = 1;
    // At most one read is done and not taken, so the counter cannot overflow and the write
    // cannot fail.
    [[maybe_unused]] const ssize_t written = ::write(done_.get(), &one, sizeof one);
  }
}

void PolicyReloader::request(const ServedRules& current) {
  ServedRules header = headerOf(current);
  if (!done_) {
    PolicyLoad load = read(header);
    std::lock_guard lock(mutex_);
    outcome_ = std::move(load);
    read_ = Read::kDone;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (read_ != Read::kIdle) {
      again_ = std::move(header);
      return;
    }
    against_ = std::move(header);
    read_ = Read::kAsked;
  }
  asked_.notify_one();
}

std::optional<PolicyLoad> PolicyReloader::take() {
  if (done_) {
    uint64_t count = 0;
    if (::read(done_.get(), &count, sizeof count) != sizeof count) {
      return std::nullopt;
    }
  }
  std::optional<PolicyLoad> load;
  {
    std::lock_guard lock(mutex_);
    if (read_ != Read::kDone) {
      return std::nullopt;
    }
    load.swap(outcome_);
    read_ = Read::kIdle;
  }
  if (again_) {
    // The rules this read took are the current ones for the next: its fault line then names
    // them.
    const ServedRules current = headerOf(load && load->take ? load->served : *again_);
    again_.reset();
    request(current);
  }
  return load;
}

bool PolicyReloader::busy() const {
  std::lock_guard lock(mutex_);
  return read_ != Read::kIdle;
}

}  // namespace vantle::registry
