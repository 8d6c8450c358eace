// The handler threads of a host (call_pool.h).
#include "host/call_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <utility>

namespace vantle {

CallPool::CallPool(size_t threads) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) {
    return;
  }
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

CallPool::~CallPool() { stop(); }

void CallPool::submit(PooledCall call) {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    waiting_.push_back(std::move(call));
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

void CallPool::stop() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
}

// One handler thread: takes the oldest waiting call, runs its handler (what it throws fails that
// call only), and leaves the answer for the loop.
void CallPool::work() {
  for (;;) {
    PooledCall call;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      ready_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) {
        return;
      }
      call = std::move(waiting_.front());
      waiting_.pop_front();
    }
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
    call.request = Parcel();  // its buffer is freed here, not on the loop's thread
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      done_.push_back(std::move(call));
    }
    wake();
  }
}

}  // namespace vantle
