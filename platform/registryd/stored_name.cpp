// StoredName: one or two bytes per code unit, chosen per name, compared unit by unit.
#include "stored_name.h"

#include <algorithm>
#include <cstring>

namespace vantle::registry {
namespace {

// Compares two runs of units that may be stored in different widths.
template <typename A, typename B>
std::strong_ordering compareUnits(const A& a, size_t aSize, const B& b, size_t bSize) {
  const size_t common = std::min(aSize, bSize);
  for (size_t i = 0; i < common; ++i) {
    const char16_t x = a[i];
    const char16_t y = b[i];
    if (x != y) {
      return x <=> y;
    }
  }
  return aSize <=> bSize;
}

}  // namespace

StoredName::StoredName(std::u16string_view units) : size_(units.size()) {
  const bool narrow = std::all_of(units.begin(), units.end(), [](char16_t u) { return u < 0x100; });
  if (narrow) {
    narrow_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
    for (size_t i = 0; i < size_; ++i) {
      narrow_[i] = static_cast<uint8_t>(units[i]);
    }
  } else {
    wide_ = std::make_unique_for_overwrite<char16_t[]>(size_);
    std::copy(units.begin(), units.end(), wide_.get());
  }
}

void StoredName::copyTo(std::u16string* out) const {
  out->resize(size_);
  for (size_t i = 0; i < size_; ++i) {
    (*out)[i] = (*this)[i];
  }
}

std::u16string StoredName::toU16() const {
  std::u16string units;
  copyTo(&units);
  return units;
}

std::strong_ordering compare(const StoredName& a, const StoredName& b) {
  if (a.narrow_ && b.narrow_) {
    // Bytes compare as unsigned, which is the order of their code units.
    const int byBytes = std::memcmp(a.narrow_.get(), b.narrow_.get(), std::min(a.size_, b.size_));
    if (byBytes != 0) {
      return byBytes <=> 0;
    }
    return a.size_ <=> b.size_;
  }
  return compareUnits(a, a.size_, b, b.size_);
}

std::strong_ordering compare(const StoredName& a, std::u16string_view b) {
  return compareUnits(a, a.size_, b, b.size());
}

}  // namespace vantle::registry
