// Status values of the platform: 0 for success, otherwise a negative errno value. The library
// returns these and never prints, exits or throws; only programs turn them into words.
#pragma once

#include <cerrno>
#include <cstdint>

namespace vantle {

using status_t = int32_t;

inline constexpr status_t kOk = 0;
inline constexpr status_t kPermissionDenied = -EPERM;  // -1: refused by the security rules
inline constexpr status_t kNameNotFound = -ENOENT;     // -2: no object is registered under it
inline constexpr status_t kTooBig = -E2BIG;            // -7: over the size limit; nothing sent
inline constexpr status_t kTryAgain = -EAGAIN;         // -11: busy or out of room now; ask again
inline constexpr status_t kAlreadyExists = -EEXIST;    // -17: the name is held by another host
inline constexpr status_t kBadValue = -EINVAL;         // -22: malformed message or bad value
inline constexpr status_t kDeadObject = -EPIPE;        // -32: the process behind it is gone
inline constexpr status_t kLookalikeName = -ENOTUNIQ;  // -76: reads as a name of another uid's
inline constexpr status_t kUnsupported = -EOPNOTSUPP;  // -95: an operation this layer lacks
inline constexpr status_t kTimedOut = -ETIMEDOUT;      // -110: no answer by the deadline

}  // namespace vantle
