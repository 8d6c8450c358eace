// How the registry writes a name into a log line. Names come from peers, and lookups of any
// name are logged, so nothing a terminal would act on may pass through: control characters
// are written as escapes and everything else as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vantle::registry {

// The name as UTF-8, with C0 controls and DEL as \xNN, C1 controls (U+0080 to U+009F) as
// \uNNNN, a backslash as \\ (so that an escape in the log is always one of ours) and an
// unpaired surrogate as U+FFFD. Hex digits are lowercase.
std::string logName(std::u16string_view name);

}  // namespace vantle::registry
