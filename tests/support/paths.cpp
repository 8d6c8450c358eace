// The build's program folder, compiled in.
#include "paths.h"

namespace vantle::test {

std::string programPath(std::string_view program) {
  std::string path = VANTLE_BIN_DIR;
  path += '/';
  path += program;
  return path;
}

}  // namespace vantle::test
