// service-host's log lines. Names are written by the library's logText, with everything a
// terminal would act on escaped, the same way the registry writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/status.h"

namespace vantle::host {

// "service-host: call NAME uid=U pid=P code=C size=N\n", the code in decimal.
std::string callLine(std::u16string_view name, const CallerInfo& caller, uint32_t code,
                     size_t size);

// The line for a host event, "" for none: a name refused again, the same name had back and a
// handler that threw always ("service-host: cannot register NAME again: REASON",
// "service-host: registered NAME again", "service-host: call to NAME failed: WHAT"), the
// registry's loss and return only when verbose.
std::string eventLine(const HostEvent& event, bool verbose);

}  // namespace vantle::host
