// service-host's log lines.
#include "host_log.h"

#include "display_text.h"

namespace vantle::host {

std::string callLine(std::u16string_view name, const CallerInfo& caller, uint32_t code,
                     size_t size) {
  std::string line = "service-host: call ";
  line += logText(name);
  line += " uid=" + std::to_string(caller.uid);
  line += " pid=" + std::to_string(caller.pid);
  line += " code=" + std::to_string(code);
  line += " size=" + std::to_string(size);
  line += '\n';
  return line;
}

}  // namespace vantle::host
