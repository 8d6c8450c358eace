// Which code points are invisible formatting rather than text: general category Cf and the
// line and paragraph separators. Shown raw, they make one name read as another (a zero-width
// space inside a word, a right-to-left override that turns a word around), so names may not
// hold them and logs escape them.
#include <algorithm>
#include <array>

#include "vantle/unicode.h"

namespace vantle {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// General category Cf, every range of it, from DerivedGeneralCategory.txt of the Unicode
// Character Database, version 15.1. Sorted; a new version adds rows here and nowhere else.
constexpr std::array<Range, 21> kFormatRanges = {{
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, left-to-right and right-to-left marks
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x206F},    // bidirectional isolates, deprecated format characters
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol beams and phrases
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag characters
}};

constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;

}  // namespace

bool isFormatOrSeparator(char32_t codePoint) {
  if (codePoint == kLineSeparator || codePoint == kParagraphSeparator) {
    return true;
  }
  // The first range that ends at or after the code point is the only one that can hold it.
  const auto* range =
      std::lower_bound(kFormatRanges.begin(), kFormatRanges.end(), codePoint,
                       [](const Range& each, char32_t value) { return each.last < value; });
  return range != kFormatRanges.end() && range->first <= codePoint;
}

}  // namespace vantle
