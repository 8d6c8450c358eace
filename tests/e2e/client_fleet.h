// ClientFleet: client processes forked from an end-to-end test, each with its own registry
// connection, running a body until the test asks them to stop (the stop pipe closes) and sending
// the test their counts in one write. Counts are summed field by field.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace vantle::test {

using ClientCounts = std::array<uint64_t, 8>;
static_assert(sizeof(ClientCounts) < PIPE_BUF, "one atomic write per client");

// Whether the test has asked the clients to stop.
inline bool stopAsked(int stopFd) {
  pollfd stop{stopFd, POLLIN, 0};
  return ::poll(&stop, 1, 0) > 0;
}

class ClientFleet {
 public:
  // Forks count clients running body(client, stopFd); false when a fork failed.
  bool start(int count, const std::function<ClientCounts(int, int)>& body) {
    int stopPipe[2];
    int resultPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC) != 0 || ::pipe2(resultPipe, O_CLOEXEC) != 0) {
      return false;
    }
    for (int client = 0; client < count; ++client) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(stopPipe[1]);
        ::close(resultPipe[0]);
        const ClientCounts counts = body(client, stopPipe[0]);
        const ssize_t written = ::write(resultPipe[1], counts.data(), sizeof counts);
        ::_exit(written == static_cast<ssize_t>(sizeof counts) ? 0 : 1);
      }
      if (pid < 0) {
        break;
      }
      pids_.push_back(pid);
    }
    ::close(stopPipe[0]);
    ::close(resultPipe[1]);
    stopFd_ = stopPipe[1];
    resultFd_ = resultPipe[0];
    return static_cast<int>(pids_.size()) == count;
  }

  // Stops the clients and sums their counts: false when one did not exit 0 within the guard or
  // did not report.
  bool finish(ClientCounts* total, std::chrono::seconds guard = std::chrono::seconds(60)) {
    ::close(stopFd_);
    bool good = true;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (const pid_t pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      good = good && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    total->fill(0);
    ClientCounts counts;
    size_t reports = 0;
    while (::read(resultFd_, counts.data(), sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
      ++reports;
      for (size_t i = 0; i < counts.size(); ++i) {
        (*total)[i] += counts[i];
      }
    }
    ::close(resultFd_);
    return good && reports == pids_.size();
  }

 private:
  std::vector<pid_t> pids_;
  int stopFd_ = -1;
  int resultFd_ = -1;
};

}  // namespace vantle::test
