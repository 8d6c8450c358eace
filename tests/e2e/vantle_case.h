// The frame of the vantle end-to-end tables: one row is a command line, the services that run
// while it runs, and everything the run must give: standard output, standard error and the exit
// status byte for byte, and, where a row says so, the exact requests that the registry and each
// service received. Every row starts its own registry and service hosts and ends them.
// Expected call results come from the wire encoding: the row builds the request with Parcel
// writes and prints it, since the service echoes the request as its reply.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle::e2e {

// The usage text, as the tool writes it.
inline const std::string kUsage =
    "Usage: vantle [-h|-?]\n"
    "       vantle list\n"
    "       vantle check SERVICE\n"
    "       vantle call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

inline const std::string kNoServiceManager = "vantle: Unable to get default service manager!\n";

// The C library's own diagnostic for an option letter outside the option string.
inline std::string invalidOption(char letter) {
  return test::programPath("vantle") + ": invalid option -- '" + letter + "'\n";
}

// Parcel::print's text for the parcel.
inline std::string printed(const Parcel& parcel) {
  std::FILE* file = std::tmpfile();
  {
    TextOutput out(fileno(file), TextOutput::Buffering::kUnbuffered);
    parcel.print(out, 0);
  }
  std::string text;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    text += static_cast<char>(c);
  }
  std::fclose(file);
  return text;
}

// A request as the tool must build it: the interface token, then the items in order.
class Request {
 public:
  explicit Request(const char* descriptor = "demo.IEcho") {
    EXPECT_EQ(parcel_.writeInterfaceToken(String16(descriptor)), kOk);
  }
  Request& i32(int32_t value) {
    EXPECT_EQ(parcel_.writeInt32(value), kOk);
    return *this;
  }
  Request& s16(const std::string& text) {
    EXPECT_EQ(parcel_.writeString16(String16(text.data(), text.size())), kOk);
    return *this;
  }
  Request& null() {
    EXPECT_EQ(parcel_.writeStrongBinder(sp<IBinder>()), kOk);
    return *this;
  }
  // An intent record: the three texts (null for absent), the flags, the component, 0 and -1.
  Request& intent(const char* action, const char* data, const char* type, int32_t flags,
                  const char* component) {
    textOrAbsent(action);
    textOrAbsent(data);
    textOrAbsent(type);
    i32(flags);
    textOrAbsent(component);
    return i32(0).i32(-1);
  }
  const Parcel& parcel() const { return parcel_; }

 private:
  void textOrAbsent(const char* text) {
    if (text != nullptr) {
      s16(text);
    } else {
      i32(-1);
    }
  }

  Parcel parcel_;
};

// The "Result: " line of a call whose reply is the echo of the request.
inline std::string result(const Request& request) {
  return "Result: " + printed(request.parcel()) + "\n";
}
inline std::string emptyResult() { return "Result: " + printed(Parcel()) + "\n"; }

// A service's log of calls, one entry per call: "NAME code=CODE size=BYTES".
inline std::string queryCall(const std::string& name) {
  return name + " code=" + std::to_string(kDescriptorQueryCode) + " size=0";
}
inline std::string codeCall(const std::string& name, uint32_t code, const Request& request) {
  return name + " code=" + std::to_string(code) +
         " size=" + std::to_string(request.parcel().dataSize());
}

// One service-host process and, when given, the calls it must have received.
struct Host {
  std::vector<std::string> args = {};  // options and names
  std::optional<std::vector<std::string>> calls = std::nullopt;
};

struct VantleCase {
  std::string name = {};
  std::vector<std::string> args = {};
  std::string out = {};
  std::string err = {};
  int status = 0;
  std::vector<Host> hosts = {};
  bool registry = true;
  // When given: the list and lookup requests the registry received, in order.
  std::optional<std::vector<std::string>> registryRequests = std::nullopt;
};

// A failing row shows its name and command line.
inline void PrintTo(const VantleCase& row, std::ostream* out) {
  *out << row.name << ":";
  for (const std::string& word : row.args) {
    *out << " " << testing::PrintToString(word);
  }
}

// gtest names a row after its description, with anything but letters and digits as '_'.
inline std::string rowName(const testing::TestParamInfo<VantleCase>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

// The log's lines.
inline std::vector<std::string> logLines(const test::Daemon& daemon) {
  std::vector<std::string> lines;
  std::istringstream text(test::Daemons::log(daemon));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}

// What the tool asked the registry: its list and lookup lines (the hosts' adds are left out),
// without the asker's uid and pid.
inline std::vector<std::string> registryRequests(const test::Daemon& registry) {
  std::vector<std::string> requests;
  for (const std::string& line : logLines(registry)) {
    if (line == "list") {
      requests.push_back(line);
    } else if (line.starts_with("lookup ")) {
      requests.push_back(line.substr(0, line.rfind(" uid=")));
    }
  }
  return requests;
}

// The calls a host received, "NAME code=C size=S", without the caller's uid and pid.
inline std::vector<std::string> hostCalls(const test::Daemon& host) {
  constexpr std::string_view kPrefix = "service-host: call ";
  std::vector<std::string> calls;
  for (const std::string& line : logLines(host)) {
    const size_t uid = line.rfind(" uid=");
    const size_t code = line.rfind(" code=");
    if (!line.starts_with(kPrefix) || uid == std::string::npos || code == std::string::npos ||
        code < uid) {
      continue;
    }
    calls.push_back(line.substr(kPrefix.size(), uid - kPrefix.size()) + line.substr(code));
  }
  return calls;
}

// Starts the row's daemons, runs vantle with its words and checks everything the row names.
inline void runCase(const VantleCase& row) {
  test::Daemons daemons;
  test::Daemon* registry = nullptr;
  if (row.registry) {
    registry = daemons.startRegistry();
    ASSERT_NE(registry, nullptr);
  }
  std::vector<test::Daemon*> hosts;
  for (const Host& host : row.hosts) {
    hosts.push_back(daemons.startServiceHost(host.args));
    ASSERT_EQ(hosts.back()->launchStatus, 0) << test::Daemons::log(*hosts.back());
  }

  const test::ProgramResult run = test::runProgram(test::programPath("vantle"), row.args);
  ASSERT_TRUE(run.exited) << "signal " << run.signal << (run.timedOut ? ", timed out" : "");
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);
  EXPECT_EQ(run.exitStatus, row.status);

  // The daemons log a request before they answer it, and vantle waited for every answer.
  if (row.registryRequests) {
    EXPECT_EQ(registryRequests(*registry), *row.registryRequests) << "registry requests";
  }
  for (size_t i = 0; i < row.hosts.size(); ++i) {
    if (row.hosts[i].calls) {
      EXPECT_EQ(hostCalls(*hosts[i]), *row.hosts[i].calls) << "calls to host " << i;
    }
  }
}

}  // namespace vantle::e2e
