// The registry commands, list and check, and the two functions they share with the call
// command: the descriptor query and the display form of a 16-bit string.
#pragma once

#include "run_state.h"
#include "vantle/ibinder.h"
#include "vantle/string16.h"
#include "vantle/string8.h"

namespace vantle {

// Writes every registered name, numbered from 0, with the descriptor its object reports.
void listServices(RunState& state);

// Looks up the name at the word position and writes whether it is registered. Without a name,
// writes its message and sets the status to kStatusError and showUsage.
void checkService(int argc, char** argv, RunState& state);

// The object's interface descriptor; empty for a null object or a query that did not succeed.
// Takes the reference by value so that it holds one of its own while the query runs.
String16 queryInterfaceDescriptor(sp<IBinder> service);

// The text as UTF-8 for printing: code units 1 to 127 as their byte, 0 dropped, a surrogate pair
// as one 4-byte sequence, any other unit of 128 or more as its UTF-8 form, an unpaired
// surrogate as U+FFFD.
String8 displayString8(const String16& text);

}  // namespace vantle
