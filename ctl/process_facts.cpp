// The readers of /proc and /etc/passwd behind registryctl's columns PROCESS, USER and UNIT.
#include "process_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "budget/uid_owners.h"
#include "wire/unique_fd.h"

namespace vantle::ctl {
namespace {

// Finds the program name, user name and systemd unit behind a pid or uid by reading small text
// files whole and parsing them in memory. The functions that take a pid, uid or user name build
// the path, call readFile and pass the text to a parser that touches no file, so the parsing can
// be exercised with plain strings. A file that cannot be read ends in the same fallback as text
// without a match: "-", the decimal uid, or no value.
constexpr char kUnknown[] = "-";

// Beyond this a file is not one of those read here; what is past it is not read.
constexpr size_t kLongestFile = size_t{64} << 20;

// A whole small file, or nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string text;
  char block[4096];
  // Files under /proc do not report a useful size, so reading goes on until read returns 0. The
  // limit is tested before each block, so the text may pass it by less than one block; a longer
  // file is cut, not refused.
  while (text.size() < kLongestFile) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    // A signal interrupted the read before any data arrived, so the same read is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    text.append(block, static_cast<size_t>(n));
  }
  return text;
}

// Calls visit on each line of text (without its newline) until visit returns true.
template <typename Visit>
void eachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a newline end is npos, and substr then yields the whole rest, so an unterminated
    // last line is visited too.
    if (visit(text.substr(0, end))) {
      return;
    }
    if (end == std::string_view::npos) {
      return;
    }
    text.remove_prefix(end + 1);
  }
}

// The last component of a cgroup path that names a unit.
std::string unitOfPath(std::string_view path) {
  // Goes from the last component towards the root: for "/system.slice/demo.service/worker" it
  // passes over "worker", cuts the path there and returns "demo.service".
  while (!path.empty()) {
    const size_t slash = path.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (component.ends_with(".service") || component.ends_with(".scope")) {
      return std::string(component);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path = path.substr(0, slash);
  }
  return kUnknown;
}

}  // namespace

std::string processNameFromComm(std::string_view comm) {
  if (comm.ends_with('\n')) {
    comm.remove_suffix(1);
  }
  return comm.empty() ? std::string(kUnknown) : std::string(comm);
}

std::optional<uid_t> decimalUid(std::string_view word) {
  uid_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The empty test must come first, as word[0] needs a character. Comparing end with the word's
  // end refuses "12x", and error refuses a number too large for uid_t.
  if (word.empty() || word[0] == '+' || word[0] == '-' || error != std::errc() ||
      end != word.data() + word.size()) {
    return std::nullopt;
  }
  return value;
}

std::string userNameFromPasswd(std::string_view passwd, uid_t uid) {
  // The decimal uid stands unless an entry matches, so the empty text that userName passes for an
  // unreadable file gives "1000" for uid 1000.
  std::string name = std::to_string(uid);
  forEachPasswdUser(passwd, [&](std::string_view user, uint32_t value) {
    if (value != uid) {
      return false;
    }
    name = std::string(user);
    return true;
  });
  return name;
}

std::optional<uid_t> uidFromPasswd(std::string_view passwd, std::string_view user) {
  std::optional<uid_t> found;
  forEachPasswdUser(passwd, [&](std::string_view name, uint32_t value) {
    if (name != user) {
      return false;
    }
    found = value;
    return true;
  });
  return found;
}

std::string unitFromCgroup(std::string_view cgroup) {
  std::optional<std::string_view> unified;
  std::optional<std::string_view> systemd;
  eachLine(cgroup, [&](std::string_view line) {
    const size_t first = line.find(':');
    // Only the first two colons separate fields, so a path may contain colons itself. When the
    // first is missing, npos is carried on, because first + 1 would wrap to 0 and search again
    // from the start.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      return false;
    }
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      unified = path;
    } else if (controllers == "name=systemd") {
      systemd = path;
    }
    // Every line is visited, since the unified line may come after the systemd one and must win in
    // either order.
    return false;
  });
  // A unified line settles the answer even if its path holds no unit; the systemd line is used
  // only when there is no unified one.
  if (unified) {
    return unitOfPath(*unified);
  }
  return systemd ? unitOfPath(*systemd) : std::string(kUnknown);
}

std::string processName(pid_t pid) {
  const std::optional<std::string> comm = readFile("/proc/" + std::to_string(pid) + "/comm");
  return comm ? processNameFromComm(*comm) : std::string(kUnknown);
}

std::string userName(uid_t uid) {
  const std::optional<std::string> passwd = readFile("/etc/passwd");
  return userNameFromPasswd(passwd ? *passwd : std::string(), uid);
}

std::optional<uid_t> uidOfUser(std::string_view user) {
  // A word of digits is taken as a uid without looking in /etc/passwd, so it need not belong to a
  // listed user.
  if (const std::optional<uid_t> uid = decimalUid(user)) {
    return uid;
  }
  const std::optional<std::string> passwd = readFile("/etc/passwd");
  return passwd ? uidFromPasswd(*passwd, user) : std::nullopt;
}

std::string unitOf(pid_t pid) {
  const std::optional<std::string> cgroup = readFile("/proc/" + std::to_string(pid) + "/cgroup");
  return cgroup ? unitFromCgroup(*cgroup) : std::string(kUnknown);
}

}  // namespace vantle::ctl
