// Which account a uid is charged under (uid_owners.h).
#include "budget/uid_owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "wire/unique_fd.h"

namespace vantle {
namespace {

constexpr char kPasswdPath[] = "/etc/passwd";
constexpr char kSubuidPath[] = "/etc/subuid";
// More than any user database this daemon will meet; a file past it is read no further.
constexpr size_t kMaxFileBytes = size_t{64} * 1024 * 1024;

// The first count colon-separated fields of one line into fields; the number of fields the line
// has in all.
template <size_t count>
size_t fieldsOf(std::string_view line, std::string_view (&fields)[count]) {
  size_t found = 0;
  for (;; ++found) {
    const size_t colon = line.find(':');
    if (found < count) {
      fields[found] = line.substr(0, colon);
    }
    if (colon == std::string_view::npos) {
      return found + 1;
    }
    line.remove_prefix(colon + 1);
  }
}

// A decimal number of digits only, and nothing else.
bool readNumber(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 10) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

// A uid the kernel can give a process: the one that means "no uid" is not one.
bool readUid(std::string_view text, uint32_t* out) {
  uint64_t value = 0;
  if (!readNumber(text, &value) || value >= UidOwners::kSharedAccount) {
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

template <typename Each>
void forEachLine(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (!line.empty() && line.front() != '#') {
      each(line);
    }
  }
}

std::string readWhole(const char* path) {
  std::string text;
  // Without waiting: a FIFO in its place must not hold the daemon up.
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return text;
  }
  // One allocation for what the file holds now; a file that grows meanwhile is read on.
  text.reserve(std::min(kMaxFileBytes, static_cast<size_t>(status.st_size) + 1));
  char chunk[16384];
  while (text.size() < kMaxFileBytes) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

void forEachPasswdUser(std::string_view passwd,
                       const std::function<bool(std::string_view name, uint32_t uid)>& visit) {
  bool done = false;
  forEachLine(passwd, [&](std::string_view line) {
    std::string_view fields[3];
    uint32_t uid = 0;
    // "+" and "-" lines pull in or leave out a name service's entries: they name no one here.
    if (done || fieldsOf(line, fields) < 3 || fields[0].empty() || fields[0].front() == '+' ||
        fields[0].front() == '-' || !readUid(fields[2], &uid)) {
      return;
    }
    done = visit(fields[0], uid);
  });
}

UidOwners UidOwners::parse(std::string_view passwd, std::string_view subuid, uint32_t ownUid) {
  UidOwners owners(ownUid);
  owners.everyUidItsOwn_ = false;
  // By name, and within a name in the file's order: the first line of a name is the one that
  // counts.
  std::vector<std::pair<std::string_view, uint32_t>> byName;
  forEachPasswdUser(passwd, [&](std::string_view name, uint32_t uid) {
    owners.users_.push_back(uid);
    byName.emplace_back(name, uid);
    return false;
  });
  std::sort(owners.users_.begin(), owners.users_.end());
  std::stable_sort(byName.begin(), byName.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  forEachLine(subuid, [&](std::string_view line) {
    std::string_view fields[3];
    uint64_t first = 0;
    uint64_t count = 0;
    if (fieldsOf(line, fields) != 3 || !readNumber(fields[1], &first) ||
        !readNumber(fields[2], &count) || count == 0 || first + count > kSharedAccount) {
      return;
    }
    // A name first, as the user database has it; a number that names no user is a uid.
    uint32_t owner = 0;
    const auto named = std::lower_bound(
        byName.begin(), byName.end(), fields[0],
        [](const auto& entry, std::string_view name) { return entry.first < name; });
    if (named != byName.end() && named->first == fields[0]) {
      owner = named->second;
    } else if (!readUid(fields[0], &owner)) {
      return;
    }
    owners.ranges_.push_back(
        Range{static_cast<uint32_t>(first), static_cast<uint32_t>(first + count - 1), owner});
  });
  return owners;
}

UidOwners::FileStamp UidOwners::stampOf(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0) {
    return FileStamp();
  }
  constexpr int64_t kNanoseconds = 1'000'000'000;
  return FileStamp{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                   static_cast<int64_t>(status.st_size),
                   status.st_mtim.tv_sec * kNanoseconds + status.st_mtim.tv_nsec,
                   status.st_ctim.tv_sec * kNanoseconds + status.st_ctim.tv_nsec};
}

UidOwners UidOwners::load(uint32_t ownUid) {
  // Stamped before the read: a file that changes while it is read is read again next time.
  const FileStamp passwdStamp = stampOf(kPasswdPath);
  const FileStamp subuidStamp = stampOf(kSubuidPath);
  UidOwners owners = parse(readWhole(kPasswdPath), readWhole(kSubuidPath), ownUid);
  owners.loaded_ = true;
  owners.passwdStamp_ = passwdStamp;
  owners.subuidStamp_ = subuidStamp;
  return owners;
}

bool UidOwners::stale() const {
  return !loaded_ || stampOf(kPasswdPath) != passwdStamp_ || stampOf(kSubuidPath) != subuidStamp_;
}

UidAccount UidOwners::attribute(uint32_t uid) const {
  if (privileged(uid)) {
    return UidAccount{uid, true};
  }
  if (everyUidItsOwn_ || std::binary_search(users_.begin(), users_.end(), uid)) {
    return UidAccount{uid, false};
  }
  for (const Range& range : ranges_) {
    if (range.first <= uid && uid <= range.last) {
      return UidAccount{range.owner, false};
    }
  }
  return UidAccount{kSharedAccount, false};
}

}  // namespace vantle
