// main() of the end-to-end tests. Each test binary first re-runs itself in private network,
// pid and mount namespaces (with a user namespace when not root) and mounts a /run/vantle of its
// own, so that its registry is its own and every process it starts ends with it; there the uids
// the tests act as are users of the user database the daemons read (mounted_file.h), so that
// each is charged as a person of its own. Then it runs its tests, each checked for descriptors
// it leaves open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "descriptor_leak_listener.h"
#include "mounted_file.h"
#include "private_endpoint.h"

namespace {

constexpr char kInNamespaceVariable[] = "VANTLE_E2E_IN_NAMESPACE";

bool onlyListsTests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) {
      return true;
    }
  }
  return false;
}

// Replaces this process with unshare running this binary again; returns only on failure.
void reexecInNamespaces(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) {
    std::perror("e2e: /proc/self/exe");
    return;
  }
  self[length] = '\0';
  ::setenv(kInNamespaceVariable, "1", 1);
  std::vector<const char*> words = {"unshare"};
  if (::geteuid() != 0) {
    words.push_back("--user");
    words.push_back("--map-root-user");
  }
  for (const char* word : {"--net", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc"}) {
    words.push_back(word);
  }
  words.push_back(self);
  for (int i = 1; i < argc; ++i) {
    words.push_back(argv[i]);
  }
  words.push_back(nullptr);
  ::execvp("unshare", const_cast<char* const*>(words.data()));
  static_cast<void>(std::fprintf(stderr, "e2e: cannot run unshare: %s\n", std::strerror(errno)));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInNamespaceVariable) == nullptr && !onlyListsTests(argc, argv)) {
    reexecInNamespaces(argc, argv);
    return 1;
  }
  if (!onlyListsTests(argc, argv)) {
    if (const std::string failed = vantle::test::mountPrivateRegistryDirectory(); !failed.empty()) {
      static_cast<void>(std::fprintf(stderr, "e2e: %s\n", failed.c_str()));
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  // Only ever inside the private mount namespace: a listing of the tests runs outside it.
  std::unique_ptr<vantle::test::MountedFile> testUsers;
  if (std::getenv(kInNamespaceVariable) != nullptr) {
    testUsers = vantle::test::mountTestUsers();
    if (!testUsers->error().empty()) {
      static_cast<void>(
          std::fprintf(stderr, "e2e: test users not mounted: %s\n", testUsers->error().c_str()));
    }
  }
  vantle::test::checkEveryTestForDescriptorLeaks();
  return RUN_ALL_TESTS();
}
