/*
 * Blocks the signals first and opens the descriptor only once that has worked, so either failure
 * ends in one complaint and an invalid descriptor.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include "ctl_run.h"

namespace vantle::ctl {

UniqueFd takeStopSignals(int extra) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  if (extra != 0) {
    sigaddset(&stops, extra);
  }
  UniqueFd signals;
  // A signal left unblocked would take its usual action instead of waiting in the descriptor.
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) == 0) {
    signals.reset(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  if (!signals) {
    complain("cannot take SIGINT and SIGTERM");
  }
  return signals;
}

}  // namespace vantle::ctl
