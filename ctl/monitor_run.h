// The run of `registryctl monitor` and `registryctl capture`: every name asked for (or every
// name registered) is watched on a thread of its own, and a watch of the registry's names
// follows the hosts that register while the run goes on: a name asked for that was not there, a
// new name when none was asked for, and a host that replaced one that went. The records each
// host copies go to a sink, which shows them or writes them to a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/call_tap.h"
#include "stats_view.h"
#include "vantle/status.h"
#include "vantle/string16.h"
#include "wire/message_payloads.h"

namespace vantle::ctl {

// The filters of --uid and --code, applied here rather than by the hosts, and --bytes.
struct MonitorFilter {
  bool byUid = false;
  uint32_t uid = 0;
  bool byCode = false;
  uint32_t code = 0;
  bool bytes = false;

  bool passes(const CallRecord& record) const {
    return (!byUid || record.uid == uid) && (!byCode || record.code == code);
  }
};

// What the watches of one run write to: the records, the drops and the hosts' states. Called
// from the watches' threads, so each call is whole on its own.
class MonitorSink {
 public:
  virtual ~MonitorSink() = default;
  virtual void records(const std::u16string& name, const wire::TapBatch& batch,
                       const MonitorFilter& filter) = 0;
  virtual void state(const std::u16string& name, HostAnswer answer, status_t status) = 0;
  // Writes what is held and ends the run's output; false when it could not be written.
  virtual bool finish() = 0;
};

// Makes the run's sink once the registry has answered; null when it could not (it said why).
using OpenSink = std::function<std::unique_ptr<MonitorSink>()>;

// Watches the hosts of names (every name when it is empty) and those that register later,
// until SIGINT or SIGTERM (exit status 0), or until every name asked for was refused (10). It
// ends the process itself, without waiting for the watches in their queries; it returns only
// when the run could not start: 20 when the registry could not be reached, 10 otherwise.
int runMonitor(const std::vector<String16>& names, const MonitorFilter& filter,
               const OpenSink& openSink);

}  // namespace vantle::ctl
