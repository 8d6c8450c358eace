// The registry out of memory in the middle of one request: that request's peer loses its
// connection, and the registry goes on serving everyone else. A registry runs in a child of the
// test, on the endpoint of the test's private network namespace, with a log sink that throws
// std::bad_alloc where the lookup of one name is logged, as an allocation there would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <string_view>

#include "message_bytes.h"
#include "raw_peer.h"
#include "registry_endpoint.h"
#include "registry_server.h"
#include "wire/wire.h"

namespace vantle {
namespace {

// The lookup line, which names the asker after the name.
constexpr std::string_view kFailingLine = "lookup no.memory uid=";

// Serves in the child until SIGTERM; never returns.
[[noreturn]] void serveRegistry(int readyFd) {
  UniqueFd endpoint;
  UniqueFd lock;
  if (registry::bindRegistryEndpoint(&endpoint, &lock) != kOk ||
      registry::listenOnEndpoint(endpoint.get()) != kOk) {
    ::_exit(2);
  }
  registry::RegistryServer server(std::move(endpoint), [](std::string_view line) {
    if (line.starts_with(kFailingLine)) {
      throw std::bad_alloc();
    }
  });
  if (server.init() != kOk) {
    ::_exit(3);
  }
  const char byte = 1;
  if (::write(readyFd, &byte, 1) != 1) {
    ::_exit(4);
  }
  ::_exit(server.run() == kOk ? 0 : 5);
}

TEST(RegistryMemoryTest, ARequestThatRunsOutOfMemoryDropsOnlyItsPeer) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    serveRegistry(ready[1]);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  test::RawPeer bystander;
  test::RawPeer failing;
  ASSERT_TRUE(
      failing.send(wire::Kind::kLookup, wire::kRegistryHandle, test::nameItem(u"no.memory")));
  EXPECT_TRUE(failing.closedByPeer());

  // A peer connected before the failed request and one connected after it are both answered.
  ASSERT_TRUE(bystander.send(wire::Kind::kLookup, wire::kRegistryHandle, test::nameItem(u"other")));
  const std::optional<test::Message> reply = bystander.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kNameNotFound);
  test::RawPeer later;
  ASSERT_TRUE(later.send(wire::Kind::kList, wire::kRegistryHandle));
  const std::optional<test::Message> part = later.receive();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->header.kind, static_cast<uint32_t>(wire::Kind::kListPart));

  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vantle
