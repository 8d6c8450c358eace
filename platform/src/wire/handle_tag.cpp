// SipHash-2-4 (two compression rounds per 8-byte word, four finalization rounds), after the
// description by Aumasson and Bernstein: the state is four 64-bit words seeded from the key and
// four constants, each word of the message is mixed in with two rounds, and the last word holds
// the remaining bytes and the length in its top byte.
#include "wire/handle_tag.h"

#include <sys/random.h>

#include <cerrno>

namespace vantle {
namespace {

uint64_t rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  }

  void absorb(uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

uint64_t loadWord(const uint8_t* p, size_t size) {
  uint64_t word = 0;
  for (size_t i = 0; i < size; ++i) {
    word |= uint64_t{p[i]} << (8 * i);
  }
  return word;
}

}  // namespace

uint64_t sipHash24(const TagKey& key, const uint8_t* data, size_t size) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const size_t whole = size - size % 8;
  for (size_t i = 0; i < whole; i += 8) {
    s.absorb(loadWord(data + i, 8));
  }
  s.absorb(loadWord(data + whole, size % 8) | (uint64_t{size & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) {
    s.round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t handleTag(const TagKey& key, uint32_t handle) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                            static_cast<uint8_t>(handle >> 16), static_cast<uint8_t>(handle >> 24)};
  return sipHash24(key, bytes, sizeof bytes);
}

bool makeTagKey(TagKey* out) {
  uint8_t bytes[16];
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    have += static_cast<size_t>(n);
  }
  out->k0 = loadWord(bytes, 8);
  out->k1 = loadWord(bytes + 8, 8);
  return true;
}

}  // namespace vantle
