// Reading policy files and checking names against their rules.
#include "registry_policy.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "unique_fd.h"
#include "vantle/unicode.h"
#include "wire.h"

namespace vantle::registry {
namespace {

constexpr std::string_view kBlanks = " \t\r";
// A uid that no process can have: (uid_t)-1 means "unchanged" to the set*id calls.
constexpr uint32_t kNoUid = UINT32_MAX;
// The first guess for getpwnam_r's buffer, grown while it is too small.
constexpr size_t kUserBufferSize = 4096;
constexpr size_t kMaxUserBufferSize = 1 << 20;

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = line.find_first_not_of(kBlanks);
  while (at != std::string_view::npos) {
    const size_t end = line.find_first_of(kBlanks, at);
    words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(kBlanks, end);
  }
  return words;
}

// The UTF-16 form of a pattern's text, or nullopt when it is not valid UTF-8 (a stray byte
// would otherwise become U+FFFD and grant a name nobody wrote).
std::optional<std::u16string> patternUnits(std::string_view text) {
  std::u16string units = utf8ToUtf16(text);
  if (utf16ToUtf8(units) != text) {
    return std::nullopt;
  }
  return units;
}

// The uid WHO names: digits are a uid, anything else a user name.
std::optional<uint32_t> whoUid(std::string_view who, const UserResolver& users,
                               std::string* reason) {
  if (who.find_first_not_of("0123456789") == std::string_view::npos) {
    uint32_t uid = 0;
    const auto [end, error] = std::from_chars(who.data(), who.data() + who.size(), uid);
    if (error != std::errc() || end != who.data() + who.size() || uid == kNoUid) {
      *reason = "bad uid \"" + std::string(who) + "\"";
      return std::nullopt;
    }
    return uid;
  }
  std::optional<uint32_t> uid = users(std::string(who));
  if (!uid) {
    *reason = "unknown user \"" + std::string(who) + "\"";
  }
  return uid;
}

}  // namespace

std::optional<uint32_t> systemUserUid(const std::string& user) {
  std::vector<char> buffer(kUserBufferSize);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxUserBufferSize) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(found->pw_uid);
  }
}

bool RegistryPolicy::parse(std::string_view file, std::string_view text, const UserResolver& users,
                           RegistryPolicy* out, std::string* error) {
  RegistryPolicy policy;
  size_t lineNumber = 0;
  std::string reason;
  while (!text.empty() && reason.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty() || words[0].front() == '#') {
      continue;
    }
    if (words[0] != "own") {
      reason = "unknown word \"" + std::string(words[0]) + "\"";
    } else if (words.size() < 2) {
      reason = "no pattern after \"own\"";
    } else if (words.size() < 3) {
      reason = "no user after the pattern";
    } else {
      policy.addRule(words, users, &reason);
    }
  }
  if (!reason.empty()) {
    *error = std::string(file) + ":" + std::to_string(lineNumber) + ": " + reason;
    return false;
  }
  *out = std::move(policy);
  return true;
}

// One `own` line: words[1] the pattern, words[2..] who gets it. Sets *reason on a fault.
void RegistryPolicy::addRule(const std::vector<std::string_view>& words, const UserResolver& users,
                             std::string* reason) {
  const std::string_view text = words[1];
  const bool prefix = text.back() == '*';
  const std::string_view body = prefix ? text.substr(0, text.size() - 1) : text;
  std::optional<std::u16string> pattern = patternUnits(body);
  // A `*` anywhere but at the end would read as a wildcard that is not one; a prefix must leave
  // room for at least one more unit.
  const bool valid = pattern && body.find('*') == std::string_view::npos &&
                     (prefix ? pattern->empty() || (wire::isValidName(*pattern) &&
                                                    pattern->size() < wire::kMaxNameUnits)
                             : wire::isValidName(*pattern));
  if (!valid) {
    *reason = "bad pattern \"" + std::string(text) + "\"";
    return;
  }
  for (size_t i = 2; i < words.size(); ++i) {
    std::optional<uint32_t> uid = whoUid(words[i], users, reason);
    if (!uid) {
      return;
    }
    grants_.push_back(Grant{*uid, *pattern, prefix});
  }
}

bool RegistryPolicy::load(const std::string& path, RegistryPolicy* out, std::string* error,
                          const UserResolver& users) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  int readError = file ? 0 : errno;
  char chunk[4096];
  while (file) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      readError = errno;
    }
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  if (readError != 0) {
    *error = path + ": cannot read: " + std::strerror(readError);
    return false;
  }
  return parse(path, text, users, out, error);
}

bool RegistryPolicy::grants(uint32_t uid, std::u16string_view name) const {
  for (const Grant& grant : grants_) {
    if (grant.uid == uid &&
        (grant.prefix ? name.starts_with(grant.pattern) : name == grant.pattern)) {
      return true;
    }
  }
  return false;
}

status_t NameOwnership::check(uint32_t uid, std::u16string_view name) const {
  if (!wire::isValidName(name)) {
    return kBadValue;
  }
  if (uid == 0 || uid == registryUid_ || rules_.grants(uid, name)) {
    return kOk;
  }
  return kPermissionDenied;
}

}  // namespace vantle::registry
