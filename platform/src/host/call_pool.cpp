// The handler threads of a host (call_pool.h).
#include "host/call_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

namespace vantle {

CallPool::CallPool(UniqueFd wake, size_t threads, uid_t ownUid)
    : wake_(std::move(wake)), threadCount_(threads), ownUid_(ownUid) {}

status_t CallPool::start(size_t threads, uid_t ownUid, std::unique_ptr<CallPool>* out) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    return -errno;
  }
  std::unique_ptr<CallPool> pool(new CallPool(std::move(wake), threads, ownUid));
  pool->threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool->threads_.emplace_back([raw = pool.get()] { raw->work(); });
    } catch (const std::system_error& error) {
      // The threads made so far end before the pool goes: none is left joinable.
      pool->stop();
      const int code = error.code().value();
      return code > 0 ? -code : -EAGAIN;
    }
  }
  *out = std::move(pool);
  return kOk;
}

CallPool::~CallPool() { stop(); }

void CallPool::submit(PooledCall call) {
  const uint32_t account = call.account;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    Account& queue = accounts_[account];
    if (queue.waiting.empty()) {
      turns_.push_back(account);
    }
    queue.waiting.push_back(std::move(call));
  }
  ready_.notify_one();
}

std::vector<PooledCall> CallPool::takeDone() {
  // The count itself tells nothing: the answers are in done_. Nothing to read is no fault.
  uint64_t count = 0;
  if (::read(wake_.get(), &count, sizeof count) < 0) {
    count = 0;
  }
  std::vector<PooledCall> done;
  const std::lock_guard<std::mutex> hold(mutex_);
  done.swap(done_);
  return done;
}

void CallPool::wake() const {
  // A counter already at its limit is readable all the same.
  const uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    return;
  }
}

void CallPool::cancel() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    it->second.waiting.clear();
    it = it->second.running == 0 ? accounts_.erase(it) : std::next(it);
  }
  turns_.clear();
  idle_.wait(hold, [this] { return running_ == 0; });
  done_.clear();
}

void CallPool::stop() {
  cancel();
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
}

size_t CallPool::shareOf(uint32_t account) const {
  if (account == 0 || account == ownUid_ || threadCount_ < 2) {
    return threadCount_;
  }
  return threadCount_ - 1;
}

bool CallPool::nextAccount(uint32_t* account) const {
  for (const uint32_t candidate : turns_) {
    if (accounts_.at(candidate).running < shareOf(candidate)) {
      *account = candidate;
      return true;
    }
  }
  return false;
}

// One handler thread: takes one call of the account whose turn it is, runs its handler (what it
// throws fails that call only), and leaves the answer for the loop.
void CallPool::work() {
  for (;;) {
    PooledCall call;
    uint32_t account = 0;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      ready_.wait(hold, [&] { return stopping_ || nextAccount(&account); });
      if (stopping_) {
        return;
      }
      Account& queue = accounts_.at(account);
      call = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      ++queue.running;
      ++running_;
      // Its next call waits for the turns of the others.
      turns_.erase(std::find(turns_.begin(), turns_.end(), account));
      if (!queue.waiting.empty()) {
        turns_.push_back(account);
      }
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      call.status =
          call.object->dispatch(call.code, call.request, &call.reply, call.flags, call.caller);
    } catch (const std::exception& error) {
      call.threw = true;
      call.what = error.what();
    } catch (...) {
      call.threw = true;
      call.what = "an exception of unknown type";
    }
    call.handlerTime = std::chrono::steady_clock::now() - start;
    if (!call.keepRequest) {
      call.request = Parcel();  // its buffer is freed here, not on the loop's thread
    }
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      done_.push_back(std::move(call));
      Account& queue = accounts_.at(account);
      if (--queue.running == 0 && queue.waiting.empty()) {
        accounts_.erase(account);
      }
      --running_;
    }
    // The account may run another call now, and cancel() may wait for this one.
    ready_.notify_one();
    idle_.notify_all();
    wake();
  }
}

}  // namespace vantle
