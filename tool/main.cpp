// The vantle program: the process's arguments go to the entry function, and its status becomes
// the exit status. Around it, two things only a program can do for its standard streams: a
// stream started closed is held by a descriptor of its own, so that no socket takes its number
// and receives what is written to the stream; and standard output is flushed here, a moment
// before the exit would flush it, so that output lost to a full disk, a closed pipe or a closed
// stream is reported instead of ending in success.
#include "driver.h"
#include "process/process_start.h"
#include "run_state.h"
#include "vantle/text_output.h"

int main(int argc, char** argv) {
  // /dev/null opened for reading only: a write to the stream still fails (EBADF), as it would
  // on the closed descriptor.
  vantle::holdStandardStreams();
  int status = vantle::vantleMain(argc, argv);
  vantle::aout.flush();
  if (vantle::aout.failed()) {
    vantle::aerr << "vantle: write error on standard output\n";
    if (status == vantle::kStatusOk) {
      status = vantle::kStatusError;
    }
  }
  return status;
}
