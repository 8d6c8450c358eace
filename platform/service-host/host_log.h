// service-host's log lines. Names are written by the library's logText, with everything a
// terminal would act on escaped, the same way the registry writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantle/local_object.h"

namespace vantle::host {

// "service-host: call NAME uid=U pid=P code=C size=N\n", the code in decimal.
std::string callLine(std::u16string_view name, const CallerInfo& caller, uint32_t code,
                     size_t size);

}  // namespace vantle::host
