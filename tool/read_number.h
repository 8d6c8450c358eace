// readNumber: the tool's reading of a decimal number word (a call code, an "i32" value, a
// launchFlags value). A number word is never an error, and no word, however long, reaches
// undefined behaviour.
#pragma once

#include <cstdint>

namespace vantle {

// Reads the word as the C library's atoi reads it: optional leading white space (space, \t, \n,
// \v, \f, \r), an optional '+' or '-', then decimal digits up to the first other character. A
// word without digits there gives 0. A value beyond the 64-bit range saturates at INT64_MIN or
// INT64_MAX, and the result is that value reduced modulo 2^32 to a signed 32-bit integer, so
// "4294967295" gives -1 and "-2147483649" gives 2147483647.
int32_t readNumber(const char* word);

}  // namespace vantle
