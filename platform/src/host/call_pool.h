// CallPool: the handler threads of a host that serves with more than one (ObjectHost::setThreads).
// The loop hands it whole calls (their request moved in), a thread runs each call's handler, and
// the answers wait, in the order they finished, for the loop to take them: an eventfd (wakeFd)
// becomes readable whenever one is ready, and quit() from a handler wakes the loop the same way.
// Only the loop touches the channels; a call carries everything its handler needs.
//
// Calls wait in one queue per caller account (the caller's uid, or the user whose subordinate
// uids it is one of: budget/uid_owners.h), and the threads take the accounts
// in turn, one call each, so a flood from one uid waits behind itself and not in front of
// everyone else. An account other than 0 and the host's own runs at most threads - 1 calls at
// once: one thread is always left to the others, so that their calls do not wait for a flood's
// slow handlers to return.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
  uint32_t account = 0;  // the caller's account, whose turn the call waits for
  sp<LocalObject> object;
  Parcel request;
  uint64_t requestBytes = 0;
  bool keepRequest = false;  // a monitor wants its bytes: the request is not freed
  // The answer, filled by the handler thread.
  Parcel reply;
  status_t status = kOk;
  std::chrono::nanoseconds handlerTime{0};
  bool threw = false;
  std::string what;  // the exception's text, when it threw
};

class CallPool {
 public:
  // Starts threads handler threads, all or none: kOk with *out set, or the negative errno of
  // the eventfd or of the thread that could not be made (those started are stopped first).
  // ownUid is the host's own, which, like 0, is never held to the share of one account.
  [[nodiscard]] static status_t start(size_t threads, uid_t ownUid, std::unique_ptr<CallPool>* out);
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // stop(), if not done yet.
  ~CallPool();

  int wakeFd() const { return wake_.get(); }

  void submit(PooledCall call);
  // Takes the answers that are ready, after the eventfd woke the loop.
  std::vector<PooledCall> takeDone();
  // Makes the eventfd readable, so that the loop comes round (quit() from a handler).
  void wake() const;
  // Drops the calls not started yet, waits for those in progress to return and drops their
  // answers too; the threads stay for the next run.
  void cancel();
  // As cancel(), and the threads end.
  void stop();

 private:
  // The calls of one account that wait, and how many of its calls run now.
  struct Account {
    std::deque<PooledCall> waiting;
    size_t running = 0;
  };

  CallPool(UniqueFd wake, size_t threads, uid_t ownUid);
  void work();
  // The account whose turn it is and that may run one more call; false when none may.
  [[nodiscard]] bool nextAccount(uint32_t* account) const;
  // The most calls of account that may run at once.
  size_t shareOf(uint32_t account) const;

  UniqueFd wake_;
  const size_t threadCount_;
  const uid_t ownUid_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a call may be taken, or the pool stops
  std::condition_variable idle_;   // a call returned
  std::unordered_map<uint32_t, Account> accounts_;
  // The accounts with calls waiting, in the order of their turns.
  std::deque<uint32_t> turns_;
  size_t running_ = 0;
  std::vector<PooledCall> done_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantle
