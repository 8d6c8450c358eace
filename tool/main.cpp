// The vantle program: the process's arguments go to the entry function, and its status becomes
// the exit status.
#include "driver.h"

int main(int argc, char** argv) { return vantle::vantleMain(argc, argv); }
