// service-host's log lines. Names are written as UTF-8 with everything a terminal would act on
// escaped, the same way the registry writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantle/local_object.h"

namespace vantle::host {

// The name as UTF-8: C0 controls and DEL as \xNN, C1 controls (U+0080 to U+009F) as \uNNNN, a
// backslash as \\, an unpaired surrogate as U+FFFD. Hex digits are lowercase.
std::string logName(std::u16string_view name);

// "service-host: call NAME uid=U pid=P code=C size=N\n", the code in decimal.
std::string callLine(std::u16string_view name, const CallerInfo& caller, uint32_t code,
                     size_t size);

}  // namespace vantle::host
