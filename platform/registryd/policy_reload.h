// The policy read again off the loop. A reload reads and parses the file (up to 1 MiB, and the
// user database, which may be slow) on a thread of its own while the loop serves on; the loop
// is woken through a descriptor once the read is done, takes its outcome and swaps the rules in
// one step. A hang-up during a read asks for one more read once the loop has taken this one,
// so that the last edit is always the one read, against the rules then in force. The thread
// lives as long as the daemon, so that a reload costs no thread of its own (nor fails for the
// lack of one).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "policy_load.h"
#include "wire/unique_fd.h"

namespace vantle::registry {

class PolicyReloader {
 public:
  // Reads file with the state kept in state; the record each read writes names pid. Without
  // a file there is nothing to read and no thread.
  PolicyReloader(std::string file, PolicyState state, pid_t pid,
                 UserResolver users = systemUserUid);
  // Ends the thread once a read under way is done: it is bounded by the file's size (and the
  // user database).
  ~PolicyReloader();
  PolicyReloader(const PolicyReloader&) = delete;
  PolicyReloader& operator=(const PolicyReloader&) = delete;

  // The descriptor the loop watches: readable once a read is done. Invalid when it or the
  // thread could not be made: then request() reads on the caller's thread, and the outcome is
  // there for take() at once.
  int doneFd() const { return done_.get(); }

  // Asks for a read against current, the record of the rules in force (its rules are not
  // needed). With a read under way, or one not yet taken, one more follows once it is taken.
  void request(const ServedRules& current);

  // The outcome of the read that is done, or nullopt while none is. The loop calls it when
  // doneFd() is readable, and then takes the rules in one step.
  std::optional<PolicyLoad> take();

  // Whether a read is asked for, under way, or done and not yet taken.
  bool busy() const;

 private:
  enum class Read { kIdle, kAsked, kReading, kDone };

  PolicyLoad read(const ServedRules& current) const;
  void serve();

  std::string file_;
  PolicyState state_;
  pid_t pid_;
  UserResolver users_;
  UniqueFd done_;
  mutable std::mutex mutex_;
  std::condition_variable asked_;
  Read read_ = Read::kIdle;            // under mutex_
  bool stopping_ = false;              // under mutex_
  ServedRules against_;                // under mutex_: the current rules of the read asked for
  std::optional<PolicyLoad> outcome_;  // under mutex_
  std::optional<ServedRules> again_;   // the loop's alone: a hang-up before the outcome was taken
  std::thread worker_;
};

}  // namespace vantle::registry
