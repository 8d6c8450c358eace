// The log words for a status that refused a name (refusal_text.h).
#include "text/refusal_text.h"

namespace vantle {

std::string refusalText(status_t status) {
  switch (status) {
    case kBadValue:
      return "invalid name";
    case kAlreadyExists:
      return "name already registered";
    case kPermissionDenied:
      return "permission denied";
    case kLookalikeName:
      return "reads as another user's name";
    case kNameNotFound:
      return "not registered";
    case kDeadObject:
      return "registry connection lost";
    case kTimedOut:
      return "the registry did not answer";
    default:
      return "status " + std::to_string(status);
  }
}

}  // namespace vantle
