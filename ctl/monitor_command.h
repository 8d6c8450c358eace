// `registryctl monitor [NAME...]` and `registryctl capture FILE [NAME...]`: each name's host is
// asked for the monitor tap (kMonitorQueryCode, host/call_tap.h) on a channel of its own, one
// thread per name, and the records it copies are shown as they come (a line, or a JSON object,
// per call) or written to a capture file, until SIGINT or SIGTERM; hosts that register while it
// runs are followed (monitor_run.h). Every query has its deadline, so a host that stops
// answering is shown as such and holds up no other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ctl_run.h"
#include "host/call_tap.h"
#include "output_form.h"

namespace vantle::ctl {

// A record as monitor shows it: one line of text, or one JSON object.
std::string recordText(const CallRecord& record, bool bytes);
Json recordJson(const CallRecord& record, bool bytes);

bool checkMonitorWords(int wordCount, char** words);
int monitorCommand(int wordCount, char** words, const CtlRun& run);

bool checkCaptureWords(int wordCount, char** words);
int captureCommand(int wordCount, char** words, const CtlRun& run);

}  // namespace vantle::ctl
