// Names that read as one another: two names whose confusable skeletons (Unicode's confusables
// data, as ICU's spoof checker maps them) are equal look alike on a screen, such as
// `demo.power` and `demo.pow` + U+043E (Cyrillic o) + `er`. The registry refuses a name that
// reads as one registered by another uid, or as one a rule of the policy grants to another uid
// by its whole name; the table keeps the digests of its names' skeletons (registry_table.h),
// this file computes them and keeps the skeletons of the policy's whole names. The one user of
// ICU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry_policy.h"
#include "registry_table.h"

namespace vantle::registry {

// The confusable skeleton of a valid name. ICU fails only for want of memory (its data is
// linked in): then std::bad_alloc, as for any allocation of a request.
std::u16string lookalikeSkeleton(std::u16string_view name);

// The digest of a skeleton the table keeps: SipHash-2-4 under a key drawn from the kernel's
// random source once per process, so that no name can be made to match another's digest
// without matching its skeleton.
SkeletonDigest skeletonDigest(std::u16string_view skeleton);

// The skeletons of the names the policy grants by their whole name, for the check of each add.
class LookalikeGrants {
 public:
  // The whole names of these rules from now on.
  void reset(const RegistryPolicy& policy);

  // A whole name of the policy, other than name itself, that has this skeleton and is granted
  // to a uid other than uid; false when there is none. *clash gets it.
  bool clash(uint32_t uid, std::u16string_view name, std::u16string_view skeleton,
             LookalikeOf* clash) const;

  size_t size() const { return bySkeleton_.size(); }

 private:
  struct Granted {
    std::u16string name;
    std::vector<uint32_t> uids;
  };
  std::unordered_multimap<std::u16string, Granted> bySkeleton_;
};

// The log's words for a clash, after the refusal's: "NAME registered by uid U" or "NAME, which
// the policy grants to uid U V", the name as a log field.
std::string lookalikeText(const LookalikeOf& clash);

}  // namespace vantle::registry
