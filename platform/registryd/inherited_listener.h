// A listener handed over by the service manager (socket activation): the service manager binds
// the registry's name at boot and keeps it while the daemon restarts, so no other process can
// take the name in between and clients that connect meanwhile wait in its queue.
//
// The protocol: LISTEN_PID names the process the descriptors are for, LISTEN_FDS how many
// there are, starting at descriptor 3. Only a listening Unix stream socket bound to the
// registry's own name is taken; anything else is refused, since serving on it would either
// serve no client or answer somewhere clients do not look.
#pragma once

#include <string_view>

#include "wire/unique_fd.h"

namespace vantle::registry {

enum class Inherited {
  kNone,           // no listener was handed over: the daemon binds the name itself
  kTaken,          // *out holds the listener, close-on-exec and non-blocking
  kBadVariables,   // LISTEN_PID or LISTEN_FDS is not a number
  kNotOne,         // more than one descriptor was handed over
  kNotSocket,      // descriptor 3 is not a socket, or cannot be examined
  kNotUnixStream,  // a socket of another family or type
  kNotListening,   // a Unix stream socket that does not listen
  kWrongName,      // a listening Unix stream socket on another address
};

// Looks for a listener handed to this process and checks it. Descriptors handed to another
// process (LISTEN_PID is not this one) are closed. Removes LISTEN_PID, LISTEN_FDS
// and LISTEN_FDNAMES from the environment in every case, so that no child takes them as its
// own.
Inherited takeInheritedListener(UniqueFd* out);

// The reason for a refusal, for the daemon's message; empty for kNone and kTaken.
std::string_view describeRefusal(Inherited result);

}  // namespace vantle::registry
