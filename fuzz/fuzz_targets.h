// The entry functions of the fuzz targets, one per place where outside input is read: each takes
// one input as bytes, runs the real code on it, checks what must hold whatever the input, and
// aborts when it does not. Each *_fuzz.cpp holds one of them; built with VANTLE_LIBFUZZER it also
// defines the libFuzzer hook that calls it. tests/unit/fuzz_regression_test.cpp replays the seed
// corpora and every crash found through the same functions in the ordinary builds.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vantle::fuzz {

using EntryFunction = int (*)(const uint8_t* data, size_t size);

// The input as a parcel: every string and integer read from every alignment, and the text dump,
// which must give back exactly the parcel's bytes.
int parcelInput(const uint8_t* data, size_t size);

// The input as UTF-8 text turned into UTF-16 (checked against a decoder of its own) and back,
// and as UTF-16 code units turned into UTF-8 and back.
int unicodeInput(const uint8_t* data, size_t size);

// The input as the argument words of a call (split at NUL bytes, each word a writable copy of
// its own) given to writeCallArguments.
int callArgumentsInput(const uint8_t* data, size_t size);

// The input as what peers send the registry: chunks of bytes with descriptors attached, over
// two connections, served by the real event loop (socket_feed.h has the input's layout).
int registryInput(const uint8_t* data, size_t size);

// The input as what a host receives from the registry and from a client, with descriptors
// attached, served by the real ObjectHost loop against a registry played by the target.
int hostInput(const uint8_t* data, size_t size);

// The input as what the client side (vantle's) hears from the registry and from an object,
// with descriptors attached, while it lists, looks up or calls.
int clientInput(const uint8_t* data, size_t size);

// Aborts with the message on standard error when the condition is false: a property of the code
// under test that an input broke. Written with write(2), since stdio may be the thing broken.
inline void writeToStderr(const char* text, size_t size) {
  // Nothing is left to report a failed write to on the way to abort().
  if (::write(STDERR_FILENO, text, size) < 0) {
    return;
  }
}

inline void check(bool condition, const char* what) {
  if (condition) {
    return;
  }
  const char prefix[] = "fuzz check failed: ";
  writeToStderr(prefix, sizeof prefix - 1);
  writeToStderr(what, std::strlen(what));
  writeToStderr("\n", 1);
  std::abort();
}

}  // namespace vantle::fuzz
