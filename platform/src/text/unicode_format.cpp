// Which code points are invisible formatting rather than text: general category Cf, the line and
// paragraph separators, the default-ignorables and the blanks that read as a space or as nothing.
// Shown raw, they make one name read as another (a zero-width space inside a word, a
// right-to-left override that turns a word around, a Hangul filler after it), so names may not
// hold them and terminals and logs escape all but the blanks.
#include "text/unicode_format.h"

#include <algorithm>
#include <array>
#include <span>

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

// Default_Ignorable_Code_Point, every range of it with adjacent ones joined, from
// DerivedCoreProperties.txt of the Unicode Character Database, version 15.0 (unit test
// UnicodeFormatTest checks it against that file where one is installed). Sorted.
constexpr std::array<Range, 17> kDefaultIgnorableRanges = {{
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian free variation selectors, vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, left-to-right and right-to-left marks
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated formats
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors 1 to 16
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFF8},    // reserved before the interlinear annotations
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol beams and phrases
    {0xE0000, 0xE0FFF},  // tags, variation selectors 17 to 256, and reserved around them
}};

// Space separators (general category Zs, same version) other than U+0020, and U+2800, a braille
// cell with no dot, which is a symbol but shows as a blank. Sorted.
constexpr std::array<Range, 7> kLookalikeBlankRanges = {{
    {0x00A0, 0x00A0},  // no-break space
    {0x1680, 0x1680},  // Ogham space mark (blank in most fonts)
    {0x2000, 0x200A},  // en quad to hair space
    {0x202F, 0x202F},  // narrow no-break space
    {0x205F, 0x205F},  // medium mathematical space
    {0x2800, 0x2800},  // braille pattern blank
    {0x3000, 0x3000},  // ideographic space
}};

constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;

bool inRanges(std::span<const Range> ranges, char32_t codePoint) {
  // The first range that ends at or after the code point is the only one that can hold it.
  const auto range =
      std::lower_bound(ranges.begin(), ranges.end(), codePoint,
                       [](const Range& each, char32_t value) { return each.last < value; });
  return range != ranges.end() && range->first <= codePoint;
}

}  // namespace

bool isFormatOrSeparator(char32_t codePoint) {
  if (codePoint == kLineSeparator || codePoint == kParagraphSeparator) {
    return true;
  }
  return inRanges(kFormatRanges, codePoint);
}

bool isDefaultIgnorable(char32_t codePoint) { return inRanges(kDefaultIgnorableRanges, codePoint); }

bool isHiddenCodePoint(char32_t codePoint) {
  return isFormatOrSeparator(codePoint) || isDefaultIgnorable(codePoint);
}

bool isLookalikeBlank(char32_t codePoint) { return inRanges(kLookalikeBlankRanges, codePoint); }

}  // namespace vantle
