// The words both daemons' logs give the status that refused a name (an add, a remove, a
// registration again after a registry restart), so that the registry's log and a host's say a
// refusal the same way.
#pragma once

#include <string>

#include "vantle/status.h"

namespace vantle {

// "invalid name", "name already registered", "permission denied", "reads as another user's
// name", "not registered",
// "registry connection lost"; any other status as "status N".
std::string refusalText(status_t status);

}  // namespace vantle
