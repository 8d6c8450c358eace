// `registryctl watch [PATTERN]`: one line (or one JSON object) per event as the registry tells
// it, each flushed as it is written, until SIGINT or SIGTERM (exit 0). PATTERN is a whole name
// or a prefix and `*`, as the policy writes them; without it every name is watched.
#pragma once

#include "ctl_run.h"
#include "event_view.h"
#include "wire/message_payloads.h"

namespace vantle::ctl {

// Whether the words are right (at most one PATTERN); says what is wrong when they are not.
bool checkWatchWords(int wordCount, char** words);

// The view's record of an event as the registry sent it.
WatchEvent watchEventOf(const wire::WatchEventPayload& event);

// kStatusOk once interrupted; kStatusError for a pattern the registry does not take;
// kStatusNoRegistry when it could not be reached or went away.
int watchCommand(int wordCount, char** words, const CtlRun& run);

}  // namespace vantle::ctl
