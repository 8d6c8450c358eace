// The registryctl program: the arguments go to the entry function and its status becomes the
// exit status. A standard stream started closed is held first, so that no socket takes its
// number; standard output is flushed here, so that output lost to a full disk or a closed pipe
// is reported instead of ending in success.
#include "ctl_run.h"
#include "process/process_start.h"
#include "registryctl_main.h"
#include "vantle/text_output.h"

int main(int argc, char** argv) {
  vantle::holdStandardStreams();
  int status = vantle::ctl::registryctlMain(argc, argv);
  vantle::aout.flush();
  if (vantle::aout.failed()) {
    vantle::ctl::complain("write error on standard output");
    if (status == vantle::ctl::kStatusOk) {
      status = vantle::ctl::kStatusError;
    }
  }
  return status;
}
