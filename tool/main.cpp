// The vantle program: the process's arguments go to the entry function, and its status becomes
// the exit status. Standard output is flushed here, a moment before the exit would flush it,
// so that output lost to a full disk or a closed pipe is reported instead of ending in
// success.
#include "driver.h"
#include "run_state.h"
#include "vantle/text_output.h"

int main(int argc, char** argv) {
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
