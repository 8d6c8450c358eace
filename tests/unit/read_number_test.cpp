// The number reader: atoi's grammar (white space, sign, digits up to the first other character)
// and the defined results past the 32-bit and 64-bit ranges.
#include "read_number.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>

namespace vantle {
namespace {

struct NumberCase {
  const char* word;
  int32_t value;
};

const NumberCase kNumberCases[] = {
    {"0", 0},
    {"5", 5},
    {"-7", -7},
    {"+12", 12},
    {"007", 7},
    {"-0", 0},
    // No digits where they are due: 0, never an error.
    {"", 0},
    {"+", 0},
    {"-", 0},
    {"abc", 0},
    {"0x10", 0},
    {"x5", 0},
    {"+-5", 0},
    {"--5", 0},
    {"- 5", 0},
    {"\x80"
     "5",
     0},
    // The digits end at the first other character.
    {"12abc", 12},
    {"3.9", 3},
    {"1e3", 1},
    {"10 20", 10},
    {"-8-9", -8},
    // Leading white space of the C locale, all six kinds; nothing else is skipped.
    {" 42", 42},
    {"\t\n\v\f\r 42", 42},
    {"  -42", -42},
    {"\xA0"
     "42",
     0},
    {"_42", 0},
    // The edges of the 32-bit range.
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    // Past them, modulo 2^32.
    {"2147483648", INT32_MIN},
    {"4294967295", -1},
    {"4294967296", 0},
    {"4294967301", 5},
    {"-2147483649", 2147483647},
    {"-4294967296", 0},
    // The edges of the 64-bit range, and saturation beyond them.
    {"9223372036854775807", -1},
    {"9223372036854775808", -1},
    {"99999999999999999999", -1},
    {"-9223372036854775808", 0},
    {"-9223372036854775809", 0},
    {"-99999999999999999999", 0},
    {"000000000000000000000000000000000000042", 42},
};

// A failing row shows its word, escaped by gtest.
void PrintTo(const NumberCase& row, std::ostream* out) { *out << testing::PrintToString(row.word); }

class ReadNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberTest, ReadsAsAtoiWithDefinedOverflow) {
  EXPECT_EQ(readNumber(GetParam().word), GetParam().value);
}

// A row is named after its word: letters and digits as they are, a sign spelt out, a space as
// '_', any other byte as xHH; "empty" for the empty word.
std::string wordName(const testing::TestParamInfo<NumberCase>& info) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char* c = info.param.word; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (std::isalnum(byte)) {
      name += *c;
    } else if (*c == '-') {
      name += "minus";
    } else if (*c == '+') {
      name += "plus";
    } else if (*c == ' ') {
      name += '_';
    } else {
      name += {'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return name.empty() ? "empty" : name;
}

INSTANTIATE_TEST_SUITE_P(Words, ReadNumberTest, testing::ValuesIn(kNumberCases), wordName);

TEST(ReadNumberLongWordTest, SaturatesOverAnyNumberOfDigits) {
  const std::string manyNines(100000, '9');
  EXPECT_EQ(readNumber(manyNines.c_str()), -1);
  EXPECT_EQ(readNumber(("-" + manyNines).c_str()), 0);
  EXPECT_EQ(readNumber((std::string(100000, ' ') + "17").c_str()), 17);
}

}  // namespace
}  // namespace vantle
