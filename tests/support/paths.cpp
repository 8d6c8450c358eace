// The build's program folder, compiled in.
#include "paths.h"

#include "memcheck.h"

namespace vantle::test {

std::string programPath(std::string_view program) {
  std::string path = VANTLE_BIN_DIR;
  path += '/';
  // memcheck needs vantle linked dynamically (memcheck.h).
  if (program == "vantle" && memcheckEnabled()) {
    path += "memcheck/";
  }
  path += program;
  return path;
}

}  // namespace vantle::test
