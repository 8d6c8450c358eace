// The policy read again off the loop. A reload reads and parses the file (up to 1 MiB, and the
// user database, which may be slow) on a thread of its own while the loop serves on; the loop
// is woken through a descriptor once the thread is done, joins it and swaps the rules in one
// step. A hang-up during a read asks for one more read after it, so that the last edit is
// always the one read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "policy_load.h"
#include "wire/unique_fd.h"

namespace vantle::registry {

class PolicyReloader {
 public:
  // Reads file with the state kept in state; the record each read writes names pid.
  PolicyReloader(std::string file, PolicyState state, pid_t pid,
                 UserResolver users = systemUserUid);
  // Waits for a read under way: it is bounded by the file's size (and the user database).
  ~PolicyReloader();
  PolicyReloader(const PolicyReloader&) = delete;
  PolicyReloader& operator=(const PolicyReloader&) = delete;

  // The descriptor the loop watches: readable once a read is done. Invalid when it could not
  // be made, and then every reload runs on the caller's thread.
  int doneFd() const { return done_.get(); }

  // Starts a read against current, the record of the rules in force (its rules are not
  // needed). With a read under way, one more follows it.
  void request(const ServedRules& current);

  // The outcome of the read that is done, its thread joined, or nullopt while none is. The
  // loop calls it when doneFd() is readable, and then takes the rules in one step.
  std::optional<PolicyLoad> take();

  // Whether a read is under way or asked for.
  bool busy() const { return worker_.joinable(); }

 private:
  void start(ServedRules current);

  std::string file_;
  PolicyState state_;
  pid_t pid_;
  UserResolver users_;
  UniqueFd done_;
  std::thread worker_;
  std::mutex mutex_;
  std::optional<PolicyLoad> outcome_;  // under mutex_
  std::optional<ServedRules> again_;   // a hang-up that came during the read
};

}  // namespace vantle::registry
