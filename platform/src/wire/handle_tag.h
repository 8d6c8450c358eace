// Handle tags: how a host tells, without asking the registry, that a handle was granted to a
// connection. The registry gives every connection it makes between a client and a host a
// random 128-bit key, known to the host and to the registry only; for each lookup it hands the
// client the tag of the handle under that key, and the client shows the tag to the host once,
// in a claim message. The tag is SipHash-2-4 of the handle's four little-endian bytes: a keyed
// pseudo-random function, so a tag cannot be made for another handle or another connection
// without the key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantle {

struct TagKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// SipHash-2-4 of the bytes under the key.
uint64_t sipHash24(const TagKey& key, const uint8_t* data, size_t size);

// The tag of a handle under a connection's key.
uint64_t handleTag(const TagKey& key, uint32_t handle);

// A key from the kernel's random source. False when none could be had.
[[nodiscard]] bool makeTagKey(TagKey* out);

}  // namespace vantle
