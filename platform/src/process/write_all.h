// The one whole-buffer write of the programs' text: the command's answers, messages and the
// start-up lines that are written before a daemon's log that never waits takes over.
#pragma once

#include <string_view>

namespace vantle {

// Writes all of bytes to fd: interrupted and short writes are retried, and a descriptor that
// someone left non-blocking is waited out as a blocking write would be. False, with errno, on
// an error that retrying cannot cure (a closed pipe, a full disk). Only write(2) and poll(2),
// so a signal handler may call it.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

}  // namespace vantle
