// Linked into the tests' builds of the programs (bin/descriptor-fallback/): before main, the
// library is told to act as on a kernel that cannot refuse descriptors, so that every descriptor
// a peer sends reaches the closer. The shipped programs have no such switch.
#include "wire/descriptor_closer.h"

namespace {

[[maybe_unused]] const bool kFallbackForced = [] {
  vantle::forceDescriptorFallback();
  return true;
}();

}  // namespace
