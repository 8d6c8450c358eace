// The tool's entry function.
#pragma once

namespace vantle {

// One run of the tool over the process's argument count and vector: obtains the service
// manager, scans the options, runs the command named by the first word after them, writes the
// usage text when it is due, and returns the exit status (0, 10 or 20). Never ends the process
// itself and lets no exception out. Reads getopt's optind as the word position and does not
// reset it, so it runs once per process.
int vantleMain(int argc, char** argv);

}  // namespace vantle
