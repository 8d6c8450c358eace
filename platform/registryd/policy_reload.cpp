// The thread that reads the policy again.
#include "policy_reload.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vantle::registry {
namespace {

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

PolicyReloader::PolicyReloader(std::string file, PolicyState state, pid_t pid, UserResolver users)
    : file_(std::move(file)),
      state_(std::move(state)),
      pid_(pid),
      users_(std::move(users)),
      done_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PolicyReloader::~PolicyReloader() {
  if (worker_.joinable()) {
    worker_.join();
  }
}

void PolicyReloader::request(const ServedRules& current) {
  ServedRules header = current;
  header.rules.clear();
  if (worker_.joinable()) {
    again_ = std::move(header);
    return;
  }
  start(std::move(header));
}

void PolicyReloader::start(ServedRules current) {
  auto read = [this, current = std::move(current)] {
    PolicyLoad load = loadOnReload(file_, state_, current, now(), users_);
    if (load.take) {
      publishServed(state_, load.served, pid_, &load.lines);
    }
    return load;
  };
  if (!done_) {
    std::lock_guard lock(mutex_);
    outcome_ = read();
    return;
  }
  worker_ = std::thread([this, read = std::move(read)] {
    PolicyLoad load = read();
    {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(load);
    }
    const uint64_t one = 1;
    // The counter cannot overflow from one write per read, so the write cannot fail.
    [[maybe_unused]] const ssize_t written = ::write(done_.get(), &one, sizeof one);
  });
}

std::optional<PolicyLoad> PolicyReloader::take() {
  if (done_) {
    uint64_t count = 0;
    if (::read(done_.get(), &count, sizeof count) != sizeof count) {
      return std::nullopt;
    }
    worker_.join();
  }
  std::optional<PolicyLoad> load;
  {
    std::lock_guard lock(mutex_);
    load.swap(outcome_);
  }
  if (again_) {
    // The rules this read took are the current ones for the next: its fault line then names them.
    ServedRules current = load && load->take ? load->served : *again_;
    current.rules.clear();
    again_.reset();
    start(std::move(current));
  }
  return load;
}

}  // namespace vantle::registry
