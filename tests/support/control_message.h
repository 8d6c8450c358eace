// Control data for the tests, fuzz targets and benchmarks that write to sockets byte for byte:
// descriptors (SCM_RIGHTS) or credentials (SCM_CREDENTIALS) attached to a sendmsg, room for a
// recvmsg, and the descriptors a received message carries. Header only, on the C library
// alone, so that every build of those programs can use it. The transport's own socket calls
// are platform/src/wire/socket_io.cpp.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace vantle::test {

// The most descriptors the kernel takes in one message (SCM_MAX_FD).
inline constexpr size_t kMaxDescriptorsPerMessage = 253;

// Control data of one message with room for kPayloadBytes, aligned for cmsghdr. It must outlive
// the sendmsg or recvmsg it is attached to.
template <size_t kPayloadBytes>
class ControlData {
 public:
  // Puts count descriptors on message as one SCM_RIGHTS header; none leaves message without
  // control data. False, with message unchanged, when they do not fit.
  bool attachDescriptors(msghdr* message, const int* fds, size_t count) {
    if (count == 0) {
      return true;
    }
    if (count > kPayloadBytes / sizeof(int)) {
      return false;
    }
    attach(message, SCM_RIGHTS, fds, sizeof(int) * count);
    return true;
  }

  // Puts the credentials on message as one SCM_CREDENTIALS header.
  void attachCredentials(msghdr* message, const ucred& credentials) {
    static_assert(sizeof credentials <= kPayloadBytes, "room for the credentials");
    attach(message, SCM_CREDENTIALS, &credentials, sizeof credentials);
  }

  // Gives a receive all the room there is.
  void receiveInto(msghdr* message) {
    message->msg_control = storage_;
    message->msg_controllen = sizeof storage_;
  }

 private:
  void attach(msghdr* message, int type, const void* data, size_t size) {
    message->msg_control = storage_;
    message->msg_controllen = CMSG_SPACE(size);
    cmsghdr* header = CMSG_FIRSTHDR(message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), data, size);
  }

  alignas(cmsghdr) char storage_[CMSG_SPACE(kPayloadBytes)]{};
};

// Room for up to count descriptors.
template <size_t count>
using DescriptorControl = ControlData<sizeof(int) * count>;

// Room for one set of credentials.
using CredentialsControl = ControlData<sizeof(ucred)>;

// Calls take(fd) for each descriptor of every SCM_RIGHTS header of a received message, in order;
// take then owns it.
template <typename Take>
void forEachReceivedDescriptor(msghdr* message, Take take) {
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      take(fd);
    }
  }
}

}  // namespace vantle::test
