// Log lines of adds and removes, with the requester and the reason of a refusal.
#include "change_log.h"

#include <cerrno>

#include "display_text.h"

namespace vantle::registry {
namespace {

std::string refusal(status_t status) {
  switch (status) {
    case kBadValue:
      return "invalid name";
    case kAlreadyExists:
      return "name already registered";
    case kPermissionDenied:
      return "permission denied";
    case -ENOENT:
      return "not registered";
    default:
      return "status " + std::to_string(status);
  }
}

}  // namespace

std::string changeLogLine(std::string_view verb, std::u16string_view name, const ucred& peer,
                          status_t status) {
  std::string line(verb);
  line += ' ';
  line += logText(name);
  line += " uid=" + std::to_string(peer.uid) + " pid=" + std::to_string(peer.pid);
  if (status != kOk) {
    line += " refused: " + refusal(status);
  }
  return line;
}

}  // namespace vantle::registry
