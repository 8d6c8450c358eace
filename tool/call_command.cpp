// The call command. Every request starts with the interface token for the descriptor that the
// service itself reports, so a service that reports none is treated as absent and never gets the
// user's code. The reply is printed whatever the call returned; a failed call (one that missed
// its deadline, kCallTimeout, included) is also named on aerr, without changing the output or
// the exit status that scripts read.
#include "call_command.h"

#include <unistd.h>

#include <cassert>
#include <cstdint>

#include "call_arguments.h"
#include "client/busy_host.h"
#include "deadlines.h"
#include "read_number.h"
#include "registry_commands.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle {

void callService(int argc, char** argv, RunState& state) {
  if (optind >= argc) {
    aerr << "vantle: No service specified for call"
         << "\n";
    failWithUsage(state);
    return;
  }
  if (argc - optind < 2) {
    aerr << "vantle: No code specified for call"
         << "\n";
    failWithUsage(state);
    return;
  }
  const char* serviceWord = argv[optind++];
  const char* codeWord = argv[optind++];

  // The temporary name goes as soon as the lookup returns.
  sp<IBinder> service;
  if (failedAtRegistry(state.serviceManager->lookup(String16(serviceWord), &service), state)) {
    return;
  }
  const String16 descriptor = queryInterfaceDescriptor(service, state);
  const int32_t code = readNumber(codeWord);
  // A registered name whose host cannot take this client now exists all the same: it is called,
  // and its call fails at once with the reference's own status, reported as any failed call.
  const bool busy = isBusyHostReference(service);
  if (service == nullptr || (descriptor.empty() && !busy)) {
    aerr << "vantle: Service " << serviceWord << " does not exist"
         << "\n";
    state.status = kStatusError;
    return;
  }

  Parcel request;
  Parcel reply;
  // The descriptor came in a host's reply, far below the string item's limit.
  [[maybe_unused]] const status_t tokenWritten = request.writeInterfaceToken(descriptor);
  assert(tokenWritten == kOk);
  // After an encoder error the call still goes out, with the items written before the bad word.
  writeCallArguments(argc, argv, request, state);
  // The code travels bit for bit as the unsigned call code.
  const status_t result =
      service->invoke(static_cast<uint32_t>(code), request, &reply, 0, kCallTimeout);
  aout << "Result: ";
  reply.print(aout, 0);
  aout << "\n";
  if (result != kOk) {
    aerr << "vantle: call returned status " << static_cast<int>(result) << "\n";
  }
}

}  // namespace vantle
