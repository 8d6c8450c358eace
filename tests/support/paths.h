// Where the tests find the programs under test.
#pragma once

#include <string>
#include <string_view>

namespace vantle::test {

// The full path of a program of this build: "registryd", "service-host", "vantle".
std::string programPath(std::string_view program);

}  // namespace vantle::test
