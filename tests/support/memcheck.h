// Memcheck for the end-to-end tables of vantle: the valgrind entries of ctest run the same test
// binaries with VANTLE_TEST_MEMCHECK=1, and then every run of vantle goes through valgrind's
// memcheck. A run with any memory error, or with any heap block left at exit (lost in any way,
// or still reachable: the tool frees everything it allocates), fails the test with memcheck's
// report. The report goes to a file of its own, so that the tool's standard output and standard
// error stay exactly its own and the tables compare them as always.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "run_program.h"

namespace vantle::test {

// Whether this test process runs vantle under memcheck (VANTLE_TEST_MEMCHECK=1).
bool memcheckEnabled();

// Runs the program under memcheck, as runProgram runs it, and adds a test failure with the
// report when memcheck found an error or a heap block left at exit.
ProgramResult runUnderMemcheck(const std::string& path, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout);

}  // namespace vantle::test
