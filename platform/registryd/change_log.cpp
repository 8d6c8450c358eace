// Log lines of adds and removes, with the requester and the reason of a refusal.
#include "change_log.h"

#include "text/display_text.h"
#include "text/refusal_text.h"

namespace vantle::registry {
std::string changeLogLine(std::string_view verb, std::u16string_view name, const ucred& peer,
                          status_t status, std::string_view detail) {
  std::string line(verb);
  line += ' ';
  line += logFieldText(name);
  line += " uid=" + std::to_string(peer.uid) + " pid=" + std::to_string(peer.pid);
  if (status != kOk) {
    line += " refused: " + refusalText(status);
    if (!detail.empty()) {
      line += ": ";
      line += detail;
    }
  }
  return line;
}

}  // namespace vantle::registry
