// `registryctl ping NAME [COUNT]`: the health check of a service. It looks NAME up and sends
// COUNT descriptor queries one after another, each bounded by kPingQueryTimeout, printing each
// round trip as it ends and then a summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ctl_run.h"

namespace vantle::ctl {

inline constexpr uint32_t kDefaultPingCount = 4;
inline constexpr uint32_t kMaxPingCount = 100000;

// COUNT as given: decimal digits only, from 1 to kMaxPingCount; nothing for any other word.
std::optional<uint32_t> readPingCount(std::string_view word);

// Whether the command's words (NAME and, optionally, COUNT) are right; says what is wrong
// when they are not. Asked before the registry is.
bool checkPingWords(int wordCount, char** words);

// Runs the command over words that passed the check; returns the exit status: kStatusOk when
// every query was answered, kStatusError for a name not registered or a query that was not
// answered, kStatusNoRegistry when the registry failed.
int pingCommand(int wordCount, char** words, const CtlRun& run);

}  // namespace vantle::ctl
