// Which account a uid is charged under (uid_owners.h).
#include "budget/uid_owners.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>

#include "wire/unique_fd.h"

namespace vantle {
namespace {

// More than any user database this daemon will meet; a file past it is read no further.
constexpr size_t kMaxFileBytes = size_t{64} * 1024 * 1024;

// The colon-separated fields of one line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) {
      return fields;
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
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) {
    return text;
  }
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

UidOwners UidOwners::parse(std::string_view passwd, std::string_view subuid, uint32_t ownUid) {
  UidOwners owners(ownUid);
  owners.everyUidItsOwn_ = false;
  std::unordered_map<std::string_view, uint32_t> byName;
  forEachLine(passwd, [&](std::string_view line) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    uint32_t uid = 0;
    if (fields.size() >= 3 && !fields[0].empty() && readUid(fields[2], &uid)) {
      owners.users_.insert(uid);
      byName.emplace(fields[0], uid);  // the first line of a name is the one that counts
    }
  });
  forEachLine(subuid, [&](std::string_view line) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    uint64_t first = 0;
    uint64_t count = 0;
    if (fields.size() != 3 || !readNumber(fields[1], &first) || !readNumber(fields[2], &count) ||
        count == 0 || first + count > kSharedAccount) {
      return;
    }
    // A name first, as the user database has it; a number that names no user is a uid.
    uint32_t owner = 0;
    if (auto named = byName.find(fields[0]); named != byName.end()) {
      owner = named->second;
    } else if (!readUid(fields[0], &owner)) {
      return;
    }
    owners.ranges_.push_back(
        Range{static_cast<uint32_t>(first), static_cast<uint32_t>(first + count - 1), owner});
  });
  return owners;
}

UidOwners UidOwners::load(uint32_t ownUid) {
  return parse(readWhole("/etc/passwd"), readWhole("/etc/subuid"), ownUid);
}

UidAccount UidOwners::attribute(uint32_t uid) const {
  if (privileged(uid)) {
    return UidAccount{uid, true};
  }
  if (everyUidItsOwn_ || users_.contains(uid)) {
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
