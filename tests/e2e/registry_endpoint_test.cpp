// The registry's endpoint file end to end: a registry started by hand makes the folder and the
// socket with their modes whatever its umask, and removes the file at a clean stop; it replaces a
// file on which nobody answers, and never one that answers, one another registry holds the lock
// of, or anything that is not a socket. In the test's own namespaces, where /run/vantle is its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "run_program.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::registry_endpoint {
namespace {

using test::Daemon;
using test::Daemons;

bool registryAnswers() {
  const test::ProgramResult listed = test::runProgram(test::programPath("vantle"), {"list"});
  return listed.exited && listed.exitStatus == 0;
}

// A socket bound to the endpoint that never listens: what a registry that died leaves behind.
UniqueFd bindWithoutListening() {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  socklen_t length;
  registryAddress(&address, &length);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  return socket;
}

class RegistryEndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    static_cast<void>(::unlink(wire::kRegistrySocketPath));
    static_cast<void>(::unlink(wire::kRegistryLockPath));
  }

  Daemons daemons_;
};

TEST_F(RegistryEndpointTest, MadeWithItsModesAndRemovedAtACleanStop) {
  // A /run without the folder, for this test alone, and a umask that would shut others out.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
  const mode_t umask = ::umask(077);
  Daemon* registry = daemons_.startRegistry();
  ::umask(umask);
  ASSERT_NE(registry, nullptr);
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::lstat(wire::kRegistryDirectory, &folder), 0);
  ASSERT_EQ(::lstat(wire::kRegistrySocketPath, &file), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0755U);
  EXPECT_EQ(folder.st_uid, 0U);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0666U);
  EXPECT_EQ(file.st_uid, 0U);

  Daemons::stop(registry);
  EXPECT_TRUE(registry->exited());
  EXPECT_EQ(registry->exitStatus(), 0);
  EXPECT_NE(::access(wire::kRegistrySocketPath, F_OK), 0);
  EXPECT_EQ(::umount2("/run", MNT_DETACH), 0);
}

// Files nobody answers on: each is replaced, and the new registry serves.
TEST_F(RegistryEndpointTest, AStaleFileIsReplaced) {
  struct Row {
    const char* what;
    std::function<UniqueFd()> leave;  // leaves the file; what it returns stays open meanwhile
  };
  const std::vector<Row> rows = {
      {"a registry killed",
       [this] {
         Daemon* dead = daemons_.startRegistry();
         if (dead != nullptr) {
           Daemons::signal(dead, SIGKILL);
           EXPECT_TRUE(Daemons::waitForExit(dead));
         }
         return UniqueFd();
       }},
      {"a socket that never listened", bindWithoutListening},
  };
  for (const Row& row : rows) {
    const UniqueFd held = row.leave();
    ASSERT_EQ(::access(wire::kRegistrySocketPath, F_OK), 0) << row.what;
    EXPECT_FALSE(registryAnswers()) << row.what;
    Daemon* registry = daemons_.startRegistry();
    ASSERT_NE(registry, nullptr) << row.what;
    EXPECT_TRUE(registryAnswers()) << row.what;
    Daemons::stop(registry);
  }
}

// What a registry must not remove: it refuses to start and leaves the file as it was.
TEST_F(RegistryEndpointTest, NoOtherFileIsRemoved) {
  struct Row {
    const char* what;
    std::function<std::vector<UniqueFd>()> leave;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"a file that is not a socket",
       [] {
         std::ofstream(wire::kRegistrySocketPath) << "kept\n";
         return std::vector<UniqueFd>();
       },
       "registryd: cannot listen on the registry endpoint: File exists\n"},
      // Another registry between its bind and its listen: its lock says that the file is in use.
      {"a socket whose registry holds the lock",
       [] {
         std::vector<UniqueFd> held;
         held.push_back(bindWithoutListening());
         held.emplace_back(::open(wire::kRegistryLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_EQ(::flock(held.back().get(), LOCK_EX), 0);
         return held;
       },
       "registryd: a registry is already running\n"},
  };
  for (const Row& row : rows) {
    SetUp();
    const std::vector<UniqueFd> held = row.leave();
    struct stat before {};
    ASSERT_EQ(::lstat(wire::kRegistrySocketPath, &before), 0) << row.what;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--background"}}) {
      const test::ProgramResult result = test::runProgram(test::programPath("registryd"), args);
      EXPECT_EQ(result.exitStatus, 1) << row.what;
      EXPECT_EQ(result.err, row.err) << row.what;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(wire::kRegistrySocketPath, &after), 0) << row.what;
    EXPECT_EQ(after.st_ino, before.st_ino) << row.what;
  }
  static_cast<void>(::unlink(wire::kRegistrySocketPath));
}

}  // namespace
}  // namespace vantle::registry_endpoint
