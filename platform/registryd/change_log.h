// The registry's log lines for the requests that change the table, which say who asked:
//
//   add NAME uid=U pid=P
//   add NAME uid=U pid=P refused: REASON
//   add NAME uid=U pid=P refused: REASON: DETAIL   (a lookalike: whose name it reads as)
//   remove NAME uid=U pid=P
//
// uid and pid are the requester's, as the kernel reported them for its connection; a name that
// goes with its host's connection is logged as a remove by that host.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "vantle/status.h"

namespace vantle::registry {

std::string changeLogLine(std::string_view verb, std::u16string_view name, const ucred& peer,
                          status_t status, std::string_view detail = {});

}  // namespace vantle::registry
