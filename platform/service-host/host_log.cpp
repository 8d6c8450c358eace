// service-host's log lines.
#include "host_log.h"

#include "text/display_text.h"
#include "text/refusal_text.h"

namespace vantle::host {

// Builds the host's log lines as strings and leaves the writing to the caller. callLine describes
// one incoming call, and eventLine turns a HostEvent into a line, or into an empty string when
// there is nothing to log. Names pass through logFieldText on both paths.
std::string callLine(std::u16string_view name, const CallerInfo& caller, uint32_t code,
                     size_t size) {
  std::string line = "service-host: call ";
  line += logFieldText(name);
  line += " uid=" + std::to_string(caller.uid);
  line += " pid=" + std::to_string(caller.pid);
  line += " code=" + std::to_string(code);
  line += " size=" + std::to_string(size);
  line += '\n';
  return line;
}

std::string eventLine(const HostEvent& event, bool verbose) {
  // There is no default: a kind without a case falls through to the empty string at the end.
  switch (event.kind) {
    case HostEvent::Kind::kNameRefused:
      return "service-host: cannot register " + logFieldText(event.name.view()) +
             " again: " + refusalText(event.status) + "\n";
    case HostEvent::Kind::kNameDropped:
      return "service-host: " + logFieldText(event.name.view()) +
             " dropped by the registry: " + refusalText(event.status) + "\n";
    case HostEvent::Kind::kNameBack:
      return "service-host: registered " + logFieldText(event.name.view()) + " again\n";
    // The braces give `what` its own scope; without them the later case labels would jump past its
    // initialization, which C++ forbids.
    case HostEvent::Kind::kHandlerFailed: {
      // The exception's text is the handler's: escaped like a name.
      const String16 what(event.what.c_str(), event.what.size());
      return "service-host: call to " + logFieldText(event.name.view()) +
             " failed: " + logText(what.view()) + "\n";
    }
    case HostEvent::Kind::kRegistryLost:
      return verbose ? "service-host: registry connection lost, connecting again\n" : "";
    case HostEvent::Kind::kRegistryUntrusted:
      return "service-host: " + event.what + "; connecting again\n";
    // A count of 3 reads "registry back, 3 names registered again".
    case HostEvent::Kind::kRegistryBack:
      return verbose ? "service-host: registry back, " + std::to_string(event.count) +
                           " names registered again\n"
                     : "";
  }
  return "";
}

}  // namespace vantle::host
