// Daemons: starts registryd and service-host the way a user does (--background --verbose), each
// with its standard error in a log file of its own, and ends every one of them when it goes
// (SIGTERM, then SIGKILL after a timeout). The test process is made a child subreaper, so a
// daemon that went to the background stays its child: the helper knows its pid, can wait for
// its exit and read its status.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::test {

inline constexpr std::chrono::milliseconds kDaemonTimeout{10000};
// util-linux's tool that runs a program with other credentials.
inline constexpr char kSetprivPath[] = "/usr/bin/setpriv";

// setpriv's words that run program with args as uid (its own gid, no other groups). program is
// run as given: programPathFor() gives a path that uid can run.
std::vector<std::string> asUid(uid_t uid, const std::string& program,
                               const std::vector<std::string>& args);

// Why this process cannot act as other uids through setpriv, or empty when it can: other uids
// exist only for real root outside a user namespace, and setpriv must be installed.
std::string whyOtherUidsAreOutOfReach();

struct Daemon {
  std::string program;     // full path
  std::string logPath;     // its standard error, and its launcher's
  pid_t launcherPid = -1;  // the --background command
  int launchStatus = -1;   // its exit status
  pid_t pid = -1;          // the daemon left behind, -1 when the launch failed
  bool reaped = false;
  int waitStatus = 0;  // as from waitpid, once reaped
  size_t logRead = 0;  // how much of the log nextLogLine has given

  bool running() const { return pid > 0 && !reaped; }
  bool exited() const { return reaped && WIFEXITED(waitStatus); }
  int exitStatus() const { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
};

class Daemons {
 public:
  Daemons();
  Daemons(const Daemons&) = delete;
  Daemons& operator=(const Daemons&) = delete;
  ~Daemons();  // stopAll(), then removes the logs

  // `registryd --background --verbose` (without --verbose when not verbose). Null (with a test
  // failure) when it did not start.
  Daemon* startRegistry(bool verbose = true, const std::vector<std::string>& extra = {});
  // `service-host --background --verbose ARGS...`. The launch may fail (launchStatus, log);
  // the Daemon is returned either way.
  Daemon* startServiceHost(const std::vector<std::string>& args);
  // Runs program with args (which ask it to go to the background), as the given uid and gid
  // when set (from a copy that uid can reach: programPathFor), and finds the daemon it left.
  // The Daemon is returned whether the launch worked.
  Daemon* startBackground(const std::string& program, const std::vector<std::string>& args,
                          std::optional<uid_t> runAs = std::nullopt);

  // Runs `setpriv --reuid=UID --regid=UID --clear-groups PROGRAM ARGS...` (uid's own gid, no
  // supplementary groups; ARGS ask it to go to the background; PROGRAM from a copy that uid can
  // reach) and finds the PROGRAM it left.
  Daemon* startThroughSetpriv(uid_t uid, const std::string& program,
                              const std::vector<std::string>& args);

  // The log's whole text so far.
  static std::string log(const Daemon& daemon);
  // Waits until the log holds at least count lines equal to line. A bounded poll of the file.
  static bool waitForLogLine(const Daemon& daemon, std::string_view line, int count = 1,
                             std::chrono::milliseconds timeout = kDaemonTimeout);

  // As waitForLogLine, for lines that start with prefix (a request line of the registry's,
  // whose asker's uid and pid follow).
  static bool waitForLogLineStart(const Daemon& daemon, std::string_view prefix, int count = 1,
                                  std::chrono::milliseconds timeout = kDaemonTimeout);

  // The log's next line after those given so far, waiting for it; nothing on timeout.
  static std::optional<std::string> nextLogLine(Daemon* daemon,
                                                std::chrono::milliseconds timeout = kDaemonTimeout);

  // Sends a signal to a running daemon.
  static void signal(Daemon* daemon, int signalNumber);
  // Waits for the daemon to end and reaps it; false on timeout.
  static bool waitForExit(Daemon* daemon, std::chrono::milliseconds timeout = kDaemonTimeout);
  // SIGTERM, then SIGKILL if it has not ended within the timeout; reaps it.
  static void stop(Daemon* daemon, std::chrono::milliseconds timeout = kDaemonTimeout);
  // Stops every daemon started here, then kills any other child left behind.
  void stopAll();

 private:
  static bool waitForLines(const Daemon& daemon,
                           const std::function<bool(const std::string&)>& match, int count,
                           std::chrono::milliseconds timeout);
  std::string newLogPath(std::string_view program);
  // Runs command with args and finds the program it left in the background.
  Daemon* launch(const std::string& command, const std::vector<std::string>& args,
                 const std::string& program, std::optional<uid_t> runAs);

  std::string directory_;
  int logCount_ = 0;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

}  // namespace vantle::test
