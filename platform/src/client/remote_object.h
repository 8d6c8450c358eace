// RemoteObject: the client's reference to an object in another process, and Channel, the
// connected socket to that process through which it is reached. One channel serves every
// object of one host that the client has looked up: each message names its object by handle,
// and the first call to an object that the registry granted after the channel was made carries
// the handle's tag (handle_tag.h), so that the host serves it. One call at a time per channel,
// synchronous: the request goes out in one sendmsg and the reply is read straight into the
// caller's reply parcel. Every call has a deadline (vantle/timeouts.h); a host that misses one
// is given up on: its channel closes and fails every later call at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "client/deadline.h"
#include "vantle/ibinder.h"
#include "vantle/ref_counted.h"
#include "wire/unique_fd.h"

namespace vantle {

// A handle's tag, shown to the host with the first call that needs it.
struct Claim {
  uint64_t tag = 0;
  std::atomic<bool> pending{false};
};

// A connection to one host. It closes when its last holder goes: the service manager holds the
// channels the registry named for as long as it lives, and every RemoteObject holds its own.
class Channel : public RefCounted {
 public:
  // Gives the socket its wait slices (setWaitSlice); a socket that cannot be bounded so is
  // closed at once, and the channel is dead from the start.
  explicit Channel(UniqueFd socket);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Once the host has gone, broken the protocol or missed a deadline, the socket is closed: the
  // channel is dead.
  [[nodiscard]] bool dead();
  // Whether it died of a missed deadline: the host is there but given up on, so the service
  // manager keeps the channel, and a later lookup of an object there gets this dead channel
  // instead of a new connection that would wait out another deadline.
  [[nodiscard]] bool givenUp();

  // One call on the object with this handle, whose reply must come within timeout. kTooBig for
  // a request over kMaxParcelSize (nothing is sent); kDeadObject once the host is gone, for
  // this call and every later one; kTimedOut when the deadline passed, for this call and every
  // later one; kBadValue when the host's reply breaks the limits (the connection is then
  // closed). Otherwise the host's status, with the reply it wrote. A pending claim (may be
  // null) goes out in front of the call, in the same sendmsg, and is pending no more.
  [[nodiscard]] status_t invoke(uint32_t handle, uint32_t code, const Parcel& request,
                                Parcel* reply, uint32_t flags, Claim* claim, Timeout timeout);

 private:
  // Reads one invoke-reply into *reply: kOk with the host's status in *hostStatus, kDeadObject
  // when the connection ended, kTimedOut when the deadline passed, kBadValue when the reply
  // broke the limits.
  [[nodiscard]] status_t receiveReply(uint32_t handle, Parcel* reply, status_t* hostStatus,
                                      Deadline* deadline);
  // Closes the socket; every later call gets status.
  void close(status_t status);

  // Calls from several threads of the caller take turns: a call and its reply are never
  // interleaved with another's on the shared socket.
  std::mutex mutex_;
  UniqueFd socket_;                      // closed when the channel is dead
  status_t closedStatus_ = kDeadObject;  // what a call on the dead channel gets
};

class RemoteObject : public IBinder {
 public:
  // An object reached through a channel of its own, which closes with the object.
  RemoteObject(UniqueFd socket, uint32_t handle, Timeout callTimeout = kDefaultTimeout);
  // An object reached through a channel it shares, which the host serves it on once it has
  // seen the tag.
  RemoteObject(sp<Channel> channel, uint32_t handle, uint64_t tag,
               Timeout callTimeout = kDefaultTimeout);
  // An object that the host serves on the channel already (the one it was made for).
  RemoteObject(sp<Channel> channel, uint32_t handle, Timeout callTimeout = kDefaultTimeout);

  // See Channel::invoke; without a timeout of its own, a call has callTimeout.
  [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                uint32_t flags = 0) override;
  [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags,
                                Timeout timeout) override;

 private:
  sp<Channel> channel_;
  uint32_t handle_;
  Timeout callTimeout_;
  Claim claim_;
};

}  // namespace vantle
