// CallPool: the handler threads of a host that serves with more than one (ObjectHost::setThreads).
// The loop hands it whole calls (their request moved in), a thread runs each call's handler, and
// the answers wait, in the order they finished, for the loop to take them: an eventfd (wakeFd)
// becomes readable whenever one is ready, and quit() from a handler wakes the loop the same way.
// Only the loop touches the channels; a call carries everything its handler needs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantle/local_object.h"
#include "vantle/parcel.h"
#include "vantle/ref_counted.h"
#include "vantle/status.h"
#include "wire/unique_fd.h"

namespace vantle {

struct PooledCall {
  uint64_t token = 0;  // the channel's
  uint32_t handle = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  CallerInfo caller;
  sp<LocalObject> object;
  Parcel request;
  // The answer, filled by the handler thread.
  Parcel reply;
  status_t status = kOk;
  bool threw = false;
  std::string what;  // the exception's text, when it threw
};

class CallPool {
 public:
  // Starts threads handler threads. valid() is false when the eventfd could not be made.
  explicit CallPool(size_t threads);
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // stop(), if not done yet.
  ~CallPool();

  [[nodiscard]] bool valid() const { return wake_.valid(); }
  int wakeFd() const { return wake_.get(); }

  void submit(PooledCall call);
  // Takes the answers that are ready, after the eventfd woke the loop.
  std::vector<PooledCall> takeDone();
  // Makes the eventfd readable, so that the loop comes round (quit() from a handler).
  void wake() const;
  // Drops the calls not started yet and waits for those in progress to return.
  void stop();

 private:
  void work();

  UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PooledCall> waiting_;
  std::vector<PooledCall> done_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantle
