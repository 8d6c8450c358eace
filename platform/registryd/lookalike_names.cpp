// Confusable skeletons through ICU's spoof checker, and the policy's whole names by skeleton.
#include "lookalike_names.h"

#include <unicode/uspoof.h>

#include <algorithm>
#include <memory>
#include <new>

#include "text/display_text.h"
#include "wire/handle_tag.h"

namespace vantle::registry {
namespace {

struct CheckerClose {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// One checker for the process, opened on first use; the skeleton is a const operation on it.
USpoofChecker* checker() {
  static const std::unique_ptr<USpoofChecker, CheckerClose> opened = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, CheckerClose> made(uspoof_open(&status));
    if (U_FAILURE(status)) {
      made.reset();
    }
    return made;
  }();
  if (!opened) {
    throw std::bad_alloc();
  }
  return opened.get();
}

}  // namespace

std::u16string lookalikeSkeleton(std::u16string_view name) {
  // Most skeletons are about as long as their name; one retry with the size ICU asks for.
  std::u16string skeleton(name.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uspoof_getSkeleton(checker(), 0, name.data(), static_cast<int32_t>(name.size()),
                           skeleton.data(), static_cast<int32_t>(skeleton.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      skeleton.assign(static_cast<size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) {
      break;
    }
    skeleton.resize(static_cast<size_t>(length));
    return skeleton;
  }
  throw std::bad_alloc();
}

SkeletonDigest skeletonDigest(std::u16string_view skeleton) {
  static const TagKey key = [] {
    TagKey drawn;
    // Without the random source the digests are those of a fixed key: a match still takes
    // finding a 64-bit collision with a given name, which no one can do by trying.
    if (!makeTagKey(&drawn)) {
      drawn = TagKey{0x736b656c65746f6e, 0x6c6f6f6b616c696b};
    }
    return drawn;
  }();
  return sipHash24(key, reinterpret_cast<const uint8_t*>(skeleton.data()),
                   skeleton.size() * sizeof(char16_t));
}

void LookalikeGrants::reset(const RegistryPolicy& policy) {
  std::unordered_multimap<std::u16string, Granted> bySkeleton;
  for (RegistryPolicy::WholeNameGrant& grant : policy.wholeNameGrants()) {
    std::u16string skeleton = lookalikeSkeleton(grant.name);
    bySkeleton.emplace(std::move(skeleton), Granted{std::move(grant.name), std::move(grant.uids)});
  }
  bySkeleton_ = std::move(bySkeleton);
}

bool LookalikeGrants::clash(uint32_t uid, std::u16string_view name, std::u16string_view skeleton,
                            LookalikeOf* clash) const {
  // The skeleton is looked up by value: one hash, nothing copied but the key.
  const auto [first, last] = bySkeleton_.equal_range(std::u16string(skeleton));
  for (auto it = first; it != last; ++it) {
    const Granted& granted = it->second;
    const bool others = std::any_of(granted.uids.begin(), granted.uids.end(),
                                    [uid](uint32_t grantee) { return grantee != uid; });
    if (granted.name != name && others) {
      *clash = LookalikeOf{granted.name, granted.uids, /*granted=*/true};
      return true;
    }
  }
  return false;
}

std::string lookalikeText(const LookalikeOf& clash) {
  std::string text = logFieldText(clash.name);
  text += clash.granted ? ", which the policy grants to uid" : " registered by uid";
  for (const uint32_t uid : clash.uids) {
    text += " " + std::to_string(uid);
  }
  return text;
}

}  // namespace vantle::registry
