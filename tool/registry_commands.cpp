// list and check, which only read the registry, and the descriptor query and display conversion
// that the call command uses too. Every remote operation here is one synchronous round trip,
// issued strictly one after another, each under its deadline (deadlines.h).
#include "registry_commands.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/display_text.h"
#include "vantle/parcel.h"
#include "vantle/text_output.h"
#include "vantle/vector.h"

namespace vantle {
namespace {

String8 toString8(const std::string& bytes) { return String8(bytes.data(), bytes.size()); }

// One line of the listing. The locals are declared in the order they are acquired, so that
// they go in the reverse order when the line is done. False, with nothing written but the
// message, when the registry could not be asked.
bool listOne(RunState& state, const Vector<String16>& names, uint32_t index, bool terminal) {
  const String16 name = names[index];  // NOLINT(performance-unnecessary-copy-initialization)
  sp<IBinder> service;
  if (failedAtRegistry(state.serviceManager->lookup(name, &service), state)) {
    return false;
  }
  const String8 nameText = terminal ? terminalString8(name) : displayString8(name);
  aout << index << "\t" << nameText.c_str() << ": [";
  // The copy handed to the query, released after the descriptor it gave.
  const sp<IBinder> queried = service;  // NOLINT(performance-unnecessary-copy-initialization)
  const String16 descriptor = queryInterfaceDescriptor(queried, state);
  const String8 descriptorText =
      terminal ? terminalString8(descriptor) : displayString8(descriptor);
  aout << descriptorText.c_str() << "]"
       << "\n";
  return true;
}

}  // namespace

void listServices(RunState& state) {
  Vector<String16> names;
  if (const status_t status = state.serviceManager->listNames(&names); status != kOk) {
    if (!failedAtRegistry(status, state)) {
      failRegistryLost(state);
    }
    return;
  }
  // A descriptor is any text a host chose: on a terminal its control characters could act as
  // escape sequences, so there they are shown escaped; scripts reading a pipe get it as it is.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const auto count = static_cast<uint32_t>(names.size());
  aout << "Found " << count << " services:"
       << "\n";
  for (uint32_t index = 0; index < count; ++index) {
    if (!listOne(state, names, index, terminal)) {
      return;
    }
  }
}

void checkService(int argc, char** argv, RunState& state) {
  if (optind >= argc) {
    aerr << "vantle: No service specified for check"
         << "\n";
    failWithUsage(state);
    return;
  }
  const char* word = argv[optind++];
  // The temporary name goes as soon as the lookup returns.
  sp<IBinder> service;
  if (failedAtRegistry(state.serviceManager->lookup(String16(word), &service), state)) {
    return;
  }
  aout << "Service " << word << (service != nullptr ? ": found" : ": not found") << "\n";
}

String8 displayString8(const String16& text) { return toString8(displayText(text.view())); }

String8 terminalString8(const String16& text) { return toString8(terminalText(text.view())); }

// By value on purpose: the query holds a reference of its own while it runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
String16 queryInterfaceDescriptor(sp<IBinder> service, RunState& state) {
  if (service == nullptr) {
    return String16();
  }
  const Parcel request;
  Parcel reply;
  String16 descriptor;
  const status_t status =
      service->invoke(kDescriptorQueryCode, request, &reply, 0, state.queryDeadline.next());
  state.queryDeadline.record(status);
  if (status == kOk) {
    descriptor = reply.readString16();
  }
  return descriptor;
}

}  // namespace vantle
