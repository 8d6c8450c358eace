// The descriptor-leak listener. A failure added in OnTestEnd still belongs to the test that just
// ran (GoogleTest stops attributing results only after every listener has seen its end), and
// listeners hear of a test's end in the reverse order they were added, so this one, added after
// the printer, fails the test before the printer reports it.
#include "descriptor_leak_listener.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "wire/descriptor_closer.h"

namespace vantle::test {
namespace {

std::string targetOf(int directory, const char* name) {
  std::array<char, 256> target{};
  const ssize_t length = ::readlinkat(directory, name, target.data(), target.size() - 1);
  return length < 0 ? std::string("?") : std::string(target.data(), static_cast<size_t>(length));
}

}  // namespace

OpenDescriptors openDescriptors() {
  OpenDescriptors open;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return open;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) {
      continue;
    }
    open.emplace(static_cast<int>(fd), targetOf(own, entry->d_name));
  }
  ::closedir(dir);
  return open;
}

std::string leakedDescriptors(const OpenDescriptors& before, const OpenDescriptors& after) {
  std::string leaked;
  for (const auto& [fd, target] : after) {
    const auto found = before.find(fd);
    if (found == before.end() || found->second != target) {
      leaked += "descriptor " + std::to_string(fd) + " (" + target + ")\n";
    }
  }
  return leaked;
}

void DescriptorLeakListener::OnTestStart(const testing::TestInfo& /*test*/) {
  atStart_ = openDescriptors();
}

void DescriptorLeakListener::OnTestEnd(const testing::TestInfo& /*test*/) {
  // What the library dropped is closed by its closer thread, a moment later.
  static_cast<void>(waitForPendingCloses(std::chrono::seconds(10)));
  const std::string leaked = leakedDescriptors(atStart_, openDescriptors());
  if (!leaked.empty()) {
    ADD_FAILURE() << "the test left open what it did not find open:\n" << leaked;
  }
}

void checkEveryTestForDescriptorLeaks() {
  testing::UnitTest::GetInstance()->listeners().Append(new DescriptorLeakListener);
}

}  // namespace vantle::test
