// The registry commands, list and check, and the descriptor query they share with the call
// command.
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

// The object's interface descriptor; empty for a null object or a query that did not succeed,
// also by the run's query deadline (state.queryDeadline, which it updates). Takes the reference
// by value so that it holds one of its own while the query runs.
String16 queryInterfaceDescriptor(sp<IBinder> service, RunState& state);

// The text as 8-bit text for a line of the listing: ASCII as it is, a zero unit dropped, every
// other character as UTF-8 (the shared display form of names and descriptors).
String8 displayString8(const String16& text);

// The same for a terminal: control characters (C0, DEL, C1) shown as \xNN.
String8 terminalString8(const String16& text);

}  // namespace vantle
