// The call-argument encoder: turns the argument words of a call, the words after SERVICE and
// CODE, into the items of the request parcel.
#pragma once

#include "run_state.h"
#include "vantle/parcel.h"

namespace vantle {

// Reads the words from the word position (optind) to the last one and appends their items to
// the request: "i32 INT", "s16 STR", "null", and "intent" followed by key=value words. Moves the
// word position past every word it takes. At the first word it cannot take it writes its message
// on aerr, sets the status to kStatusError and showUsage, and stops there; the items written
// before stay in the request.
void writeCallArguments(int argc, char** argv, Parcel& request, RunState& state);

// Appends the text as a string item, or the integer -1 in its place when the text is null.
void writeNullableString16(Parcel& parcel, const char* text);

}  // namespace vantle
