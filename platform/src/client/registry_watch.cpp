// The watching connection (registry_watch.h).
#include "client/registry_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "client/deadline.h"

namespace vantle {

// Keeps a connection on which the registry reports events. start() sends one watch request and
// hands out the object only once the registry accepts; take() then pulls events from the
// connection, and next() wraps take() in a poll loop. Events answer no request, so they are read
// from the client's connection directly and not through receiveReply().
status_t RegistryWatch::start(const String16& pattern, Timeout timeout,
                              std::unique_ptr<RegistryWatch>* out) {
  if (pattern.size() > wire::kMaxWatchPatternUnits) {
    return kBadValue;
  }
  Deadline deadline(timeout);
  UniqueFd socket;
  if (const status_t status = connectToTrustedRegistry(&socket, true, &deadline); status != kOk) {
    return status;
  }
  std::unique_ptr<RegistryWatch> watch(new RegistryWatch(std::move(socket)));
  const Parcel payload = wire::encodeName(pattern);
  RegistryMessage reply;
  // An empty pattern is sent as a request with no payload, not as an encoded empty name.
  const bool all = pattern.size() == 0;
  const status_t asked = watch->client_.request(
      wire::Kind::kWatch, wire::kRegistryHandle, all ? nullptr : payload.data(),
      all ? 0 : payload.dataSize(), wire::Kind::kStatusReply, &reply, &deadline);
  if (asked != kOk) {
    return unanswered(asked);
  }
  if (wire::statusOf(reply.header) != kOk) {
    return wire::statusOf(reply.header);
  }
  *out = std::move(watch);
  return kOk;
}

status_t RegistryWatch::take(wire::WatchEventPayload* event, bool* got) {
  *got = false;
  RegistryConnection& connection = client_.connection();
  // Looks in the buffer, receives at most once, then looks again; a message still incomplete after
  // that gives kOk with *got false.
  for (bool received = false;;) {
    if (connection.closed()) {
      return connection.closedStatus();
    }
    RegistryMessage message;
    bool complete = false;
    if (connection.next(&message, &complete) != kOk) {
      return kBadValue;
    }
    if (complete) {
      if (!message.header.is(wire::Kind::kWatchEvent)) {
        // Nothing else is sent to a connection that hosts nothing and asks nothing more.
        if (isUnasked(message.header)) {
          continue;
        }
        connection.close();
        return kBadValue;
      }
      if (!wire::decodeWatchEvent(wire::Bytes(message.payload), event)) {
        connection.close();
        return kBadValue;
      }
      *got = true;
      return kOk;
    }
    // One receive of what has come, then what it completed.
    if (received) {
      return kOk;
    }
    MessageReader::Received bytes;
    if (const status_t status = connection.receive(MSG_DONTWAIT, &bytes); status != kOk) {
      return status;
    }
    received = true;
  }
}

status_t RegistryWatch::next(wire::WatchEventPayload* event, Timeout wait) {
  Deadline deadline(wait);
  for (;;) {
    bool got = false;
    // The buffer is tried before the poll: events that arrived together with an earlier message
    // have already left the socket, so poll() would not report them.
    if (const status_t status = take(event, &got); status != kOk || got) {
      return status;
    }
    pollfd waiter{fd(), POLLIN, 0};
    const int ready = ::poll(&waiter, 1, static_cast<int>(deadline.left().count()));
    if (ready < 0 && errno != EINTR) {
      return -errno;
    }
    // An interrupted poll, or a wakeup that completed no event, goes round again with only the
    // time that is left.
    if (ready == 0 && deadline.passed()) {
      return kTimedOut;
    }
  }
}

}  // namespace vantle
