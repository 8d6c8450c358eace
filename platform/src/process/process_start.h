// What a program does at its start: hold the standard streams, raise its open-file limit; and what
// the daemons do before they serve: go to the background so that the command returns only once the
// daemon serves, or fails when a stop signal comes first. The functions give values; the programs
// print and exit.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "wire/unique_fd.h"

namespace vantle {

// Puts /dev/null (read-only, so that writes still fail as on the closed descriptor) on each of
// descriptors 0-2 that is closed, so that no socket or signal descriptor opened later takes the
// number of a standard stream and gets what is written to it or loses it to a later dup2.
void holdStandardStreams();

// Raises the soft limit on open files to the hard limit, since a daemon holds a descriptor per
// client and the default soft limit of 1,024 would cap them. False, with errno, when the limit
// cannot be read or set.
[[nodiscard]] bool raiseOpenFileLimit();

// The stop signals, SIGTERM and SIGINT: the one set that the start, the move to the background
// and the daemons' loops block and take.
sigset_t stopSignalSet();

// Blocks SIGTERM and SIGINT, so that one that comes while the daemon starts waits for it
// instead of ending it half made; the daemon's loop takes them through a signalfd.
void blockStopSignals();

// SIGTERM or SIGINT when one is pending, else 0.
int pendingStopSignal();

enum class BackgroundStart {
  kChild,    // this is the daemon that goes on; *ready is its end of the report
  kReady,    // the parent: the child reported that it serves
  kFailed,   // the parent: the child ended without a report (it said why)
  kStopped,  // the parent: a stop signal came first; the child was ended and reaped
  kNoFork,   // the parent: no child could be made (errno tells why)
};

// Forks with the stop signals blocked. The parent waits until the child reports (reportReady),
// ends without a report, or a stop signal reaches the parent before the report or with it; then
// *signalNumber holds the signal of kStopped. The parent learns the child's pid in *childPid,
// when given.
BackgroundStart startInBackground(UniqueFd* ready, int* signalNumber, pid_t* childPid = nullptr);

// In the child that goes on: leaves the caller's session and directory, and puts /dev/null on
// standard input and output, so that a caller reading the command's output is not kept waiting
// by the daemon; standard error stays, for its log. False, with errno, when a step failed.
[[nodiscard]] bool detachFromCaller();

// Takes a pending stop signal and returns it, 0 when none is pending; *fromParent tells whether
// the parent sent it (the parent, which ends the child that way, then writes the message).
int takeStopSignal(bool* fromParent);

// In the child: reports that it serves, unless a stop signal is pending, in which case it takes
// it, returns it and reports nothing (the daemon then ends, and so its parent fails);
// *fromParent tells whether the parent sent it (the parent then writes the message). 0 once
// reported; -1 when the report could not be written.
int reportReady(UniqueFd* ready, bool* fromParent);

}  // namespace vantle
