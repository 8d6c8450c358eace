// A registry lost while the tool asks it: one that closes the connection at once (as at its
// connection cap), after the request, or in the middle of a listing; and the real registry
// killed while `list` walks a long listing. Each command then says so on standard error and
// ends with status 20, keeping what it had printed; it never passes the loss off as an empty
// registry or a name that is not registered.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message_bytes.h"
#include "paths.h"
#include "registry_fixture.h"
#include "run_program.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle {
namespace {

using test::Daemon;
using test::Daemons;

constexpr char kLostRegistry[] = "vantle: lost the connection to the registry\n";
constexpr int kPollLimitMs = 10000;

// What the stand-in registry does with the one connection it accepts.
enum class Fake {
  kCloseAtOnce,        // accepts and closes, as a registry does past its connection cap
  kCloseAfterRequest,  // reads the request and closes without an answer
  kPartThenClose,      // answers with the first part of a longer listing, then closes
};

// The registry's endpoint bound by the test itself; serve() takes one client.
class FakeRegistry {
 public:
  FakeRegistry() {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A file that an earlier stand-in or registry left (the sandbox's own folder).
    ::unlink(wire::kRegistrySocketPath);
    sockaddr_un address;
    socklen_t length;
    registryAddress(&address, &length);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0)
        << std::strerror(errno);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
  }

  ~FakeRegistry() { ::unlink(wire::kRegistrySocketPath); }
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  void serve(Fake fake) {
    pollfd ready{listener_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, kPollLimitMs), 1);
    const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(client);
    if (fake == Fake::kCloseAtOnce) {
      return;
    }
    // The request, whole, so that closing resets nothing the tool still waits to read.
    uint8_t request[4096];
    pollfd readable{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, kPollLimitMs), 1);
    ASSERT_GT(::recv(client.get(), request, sizeof request, 0), 0);
    if (fake == Fake::kPartThenClose) {
      Parcel part;
      EXPECT_EQ(part.writeInt32(1), kOk);
      EXPECT_EQ(part.writeString16(String16("first")), kOk);
      const std::vector<uint8_t> bytes =
          test::messageBytes(wire::Kind::kListPart, 0, test::bytesOf(part),
                             test::HeaderFields().withFlags(wire::kListPartMore));
      ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    }
  }

 private:
  UniqueFd listener_;
};

TEST(LostRegistryTest, EachCommandReportsARegistryThatClosesTheConnection) {
  struct Row {
    Fake fake;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {Fake::kCloseAtOnce, {"list"}},
      {Fake::kCloseAtOnce, {"check", "power"}},
      {Fake::kCloseAtOnce, {"call", "power", "1", "i32", "5"}},
      {Fake::kCloseAfterRequest, {"list"}},
      {Fake::kCloseAfterRequest, {"check", "power"}},
      {Fake::kCloseAfterRequest, {"call", "power", "1"}},
      // Half a listing is no listing: nothing of it is printed.
      {Fake::kPartThenClose, {"list"}},
      // A list part as the answer to a lookup breaks the protocol: the registry is lost too.
      {Fake::kPartThenClose, {"check", "power"}},
      {Fake::kPartThenClose, {"call", "power", "1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " against fake " + std::to_string(static_cast<int>(row.fake)));
    FakeRegistry registry;
    test::ProgramRun run(test::programPath("vantle"), row.args);
    registry.serve(row.fake);
    const test::ProgramResult result = run.finish(std::chrono::milliseconds(kPollLimitMs));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kLostRegistry);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 20);
  }
}

class LostRegistryWalkTest : public test::RegistryFixture {};

// 2,000 names, so that the listing comes in more than one part and the walk is long; the
// registry is killed in the middle of the walk. What was printed is a true prefix of the
// listing, and the loss ends the run.
TEST_F(LostRegistryWalkTest, ARegistryKilledInALongWalkKeepsTheLinesPrintedAndEndsWith20) {
  constexpr int kNames = 2000;
  std::vector<std::string> names;
  names.reserve(kNames);
  for (int i = 0; i < kNames; ++i) {
    names.push_back("n-" + std::to_string(10000 + i));
  }
  Daemon* host = serviceHost(names);
  ASSERT_NE(host, nullptr);
  test::ProgramRun run(test::programPath("vantle"), {"list"});
  ASSERT_TRUE(Daemons::waitForLogLineStart(*registry_, "lookup n-10500 uid="));
  Daemons::signal(registry_, SIGKILL);
  const test::ProgramResult result = run.finish(std::chrono::milliseconds(kPollLimitMs));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.err, kLostRegistry);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 20);

  std::istringstream lines(result.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "Found 2000 services:");
  size_t index = 0;
  while (std::getline(lines, line)) {
    const std::string prefix = std::to_string(index) + "\t" + names[index] + ": [";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // The host goes with the registry, so the last descriptor query may find it gone.
    const std::string rest = line.substr(prefix.size());
    EXPECT_TRUE(rest == "demo.IEcho]" || (rest == "]" && lines.peek() == EOF)) << line;
    ++index;
  }
  EXPECT_GT(index, 500u);
  EXPECT_LT(index, names.size());
  registry_ = nullptr;
}

}  // namespace
}  // namespace vantle
