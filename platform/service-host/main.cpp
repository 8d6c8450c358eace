// service-host: publishes echo objects under names, so that there are real services to list
// and call. A standard stream started closed is first held by a descriptor of its own, so that
// no socket takes its number and receives the messages and call log meant for it.
#include "process/process_start.h"
#include "service_host.h"

int main(int argc, char** argv) {
  // /dev/null opened for reading only: writes to the stream still fail, as on the closed
  // descriptor.
  vantle::holdStandardStreams();
  return vantle::host::runServiceHost(argc, argv);
}
