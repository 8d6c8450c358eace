// Reading policy files and checking names against their rules.
#include "registry_policy.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "policy_words.h"
#include "text/display_text.h"
#include "vantle/unicode.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::registry {
namespace {

// A uid that no process can have: (uid_t)-1 means "unchanged" to the set*id calls.
constexpr uint32_t kNoUid = UINT32_MAX;
// The first guess for getpwnam_r's buffer, grown while it is too small.
constexpr size_t kUserBufferSize = 4096;
constexpr size_t kMaxUserBufferSize = 1 << 20;

// The UTF-16 form of a pattern's text, or nullopt when it is not valid UTF-8 (a stray byte
// would otherwise become U+FFFD and grant a name nobody wrote).
std::optional<std::u16string> patternUnits(std::string_view text) {
  std::u16string units = utf8ToUtf16(text);
  if (utf16ToUtf8(units) != text) {
    return std::nullopt;
  }
  return units;
}

bool isUidWord(std::string_view who) {
  return who.find_first_not_of("0123456789") == std::string_view::npos;
}

// The uid of a numeric WHO; nullopt, with *reason, when it is out of range.
std::optional<uint32_t> numericUid(std::string_view who, std::string* reason) {
  uint32_t uid = 0;
  const auto [end, error] = std::from_chars(who.data(), who.data() + who.size(), uid);
  if (error != std::errc() || end != who.data() + who.size() || uid == kNoUid) {
    *reason = "bad uid " + messageWord(who);
    return std::nullopt;
  }
  return uid;
}

// The reason a line's words are no rule, or empty when they are one.
std::string ruleFault(const std::vector<std::string>& words) {
  // The user database and the name rule read C strings: `root\0junk` would be taken as root.
  for (const std::string& word : words) {
    if (word.find('\0') != std::string::npos) {
      return "NUL byte in " + messageWord(word);
    }
  }
  if (words[0] != "own") {
    return "unknown word " + messageWord(words[0]);
  }
  if (words.size() < 2) {
    return "no pattern after \"own\"";
  }
  if (words.size() < 3) {
    return "no user after the pattern";
  }
  return "";
}

std::string patternText(const std::u16string& pattern, bool prefix) {
  return logText(pattern) + (prefix ? "*" : "");
}

std::string grantText(const std::vector<uint32_t>& uids) {
  if (uids.empty()) {
    return "no uid";
  }
  std::string text = "uid";
  for (const uint32_t uid : uids) {
    text += " " + std::to_string(uid);
  }
  return text;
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
                           RegistryPolicy* out, std::string* error,
                           std::vector<std::string>* warnings) {
  RegistryPolicy policy;
  std::vector<std::string> skipped;
  size_t lineNumber = 0;
  std::string reason;
  std::vector<std::string> words;
  while (!text.empty() && reason.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A CRLF line ends as an LF one; a carriage return anywhere else belongs to its word.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!splitPolicyWords(line, &words, &reason)) {
      break;
    }
    if (words.empty()) {
      continue;
    }
    reason = ruleFault(words);
    if (!reason.empty()) {
      break;
    }
    std::vector<std::string> unknownUsers;
    policy.addRule(lineNumber, words, users, &reason, &unknownUsers);
    for (const std::string& user : unknownUsers) {
      skipped.push_back(std::string(file) + ":" + std::to_string(lineNumber) + ": unknown user " +
                        user + ", skipped");
    }
  }
  if (!reason.empty()) {
    *error = std::string(file) + ":" + std::to_string(lineNumber) + ": " + reason;
    return false;
  }
  policy.settle();
  policy.file_ = file;
  *out = std::move(policy);
  if (warnings != nullptr) {
    *warnings = std::move(skipped);
  }
  return true;
}

// One `own` line: words[1] the pattern, words[2..] who gets it. Sets *reason on a fault; adds
// the quoted users that do not exist to *unknownUsers.
void RegistryPolicy::addRule(size_t line, const std::vector<std::string>& words,
                             const UserResolver& users, std::string* reason,
                             std::vector<std::string>* unknownUsers) {
  const std::string_view text = words[1];
  const bool prefix = !text.empty() && text.back() == '*';
  const std::string_view body = prefix ? text.substr(0, text.size() - 1) : text;
  std::optional<std::u16string> pattern = patternUnits(body);
  // A `*` anywhere but at the end would read as a wildcard that is not one; a prefix must leave
  // room for at least one more unit.
  const bool valid = pattern && body.find('*') == std::string_view::npos &&
                     (prefix ? pattern->empty() || (wire::isValidName(*pattern) &&
                                                    pattern->size() < wire::kMaxNameUnits)
                             : wire::isValidName(*pattern));
  if (!valid) {
    *reason = "bad pattern " + messageWord(text);
    return;
  }
  PolicyRule rule{line, std::string(text), {}};
  for (size_t i = 2; i < words.size(); ++i) {
    if (isUidWord(words[i])) {
      const std::optional<uint32_t> uid = numericUid(words[i], reason);
      if (!uid) {
        return;
      }
      rule.uids.push_back(*uid);
    } else if (const std::optional<uint32_t> uid = users(words[i])) {
      rule.uids.push_back(*uid);
    } else {
      unknownUsers->push_back(messageWord(words[i]));
    }
  }
  // The pattern is kept even when none of its users exists: it still keeps its names from
  // the broader patterns. Its uids are sorted once, by settle(): sorted here, for each line, a
  // file of many lines for one pattern would take quadratic time.
  Pattern& granted = (prefix ? prefixes_ : names_)[*pattern];
  granted.uids.insert(granted.uids.end(), rule.uids.begin(), rule.uids.end());
  granted.rules.push_back(rules_.size());
  rules_.push_back(std::move(rule));
}

void RegistryPolicy::settle() {
  for (Grants* grants : {&names_, &prefixes_}) {
    for (auto& [text, pattern] : *grants) {
      std::vector<uint32_t>& uids = pattern.uids;
      std::sort(uids.begin(), uids.end());
      uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    }
  }
}

bool readPolicyText(const std::string& path, std::string* text, std::string* error,
                    size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and a device for whatever it
  // waits for. Nothing but a regular file is read.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  const std::string tooLarge = path + ": larger than " + std::to_string(maxBytes >> 20) + " MiB";
  if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    *error = tooLarge;
    return false;
  }
  // The file may grow while it is read, and a kernel file tells no size: the read has its own
  // bound.
  text->clear();
  text->reserve(static_cast<size_t>(info.st_size));
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = path + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (static_cast<size_t>(n) > maxBytes - text->size()) {
      *error = tooLarge;
      return false;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
}

bool RegistryPolicy::load(const std::string& path, RegistryPolicy* out, std::string* error,
                          std::vector<std::string>* warnings, const UserResolver& users) {
  std::string text;
  if (!readPolicyText(path, &text, error)) {
    return false;
  }
  return parse(path, text, users, out, error, warnings);
}

const RegistryPolicy::Pattern* RegistryPolicy::decidingPattern(std::u16string_view name) const {
  if (const auto whole = names_.find(name); whole != names_.end()) {
    return &whole->second;
  }
  // The longest prefix first: at most one lookup per length of the name.
  for (size_t length = name.size() + 1; length-- > 0;) {
    if (const auto prefix = prefixes_.find(name.substr(0, length)); prefix != prefixes_.end()) {
      return &prefix->second;
    }
  }
  return nullptr;
}

bool RegistryPolicy::grants(uint32_t uid, std::u16string_view name) const {
  const Pattern* pattern = decidingPattern(name);
  return pattern != nullptr && std::binary_search(pattern->uids.begin(), pattern->uids.end(), uid);
}

std::vector<std::string> RegistryPolicy::describe() const {
  std::vector<std::string> lines;
  lines.reserve(names_.size() + prefixes_.size());
  for (const auto& [text, pattern] : names_) {
    lines.push_back(patternText(text, false) + ": " + grantText(pattern.uids));
  }
  std::vector<Grants::const_iterator> prefixes;
  for (auto it = prefixes_.begin(); it != prefixes_.end(); ++it) {
    prefixes.push_back(it);
  }
  std::stable_sort(prefixes.begin(), prefixes.end(),
                   [](const auto& a, const auto& b) { return a->first.size() > b->first.size(); });
  for (const auto& it : prefixes) {
    lines.push_back(patternText(it->first, true) + ": " + grantText(it->second.uids));
  }
  return lines;
}

std::vector<RegistryPolicy::WholeNameGrant> RegistryPolicy::wholeNameGrants() const {
  std::vector<WholeNameGrant> grants;
  grants.reserve(names_.size());
  for (const auto& [name, pattern] : names_) {
    grants.push_back(WholeNameGrant{name, pattern.uids});
  }
  return grants;
}

std::string RegistryPolicy::decidingLine(uint32_t uid, std::u16string_view name) const {
  const PolicyRule* rule = decidingRule(uid, name);
  return rule != nullptr ? whereRead(*rule) : std::string();
}

const PolicyRule* RegistryPolicy::decidingRule(uint32_t uid, std::u16string_view name) const {
  const Pattern* pattern = decidingPattern(name);
  if (pattern == nullptr) {
    return nullptr;
  }
  // The pattern's line that names uid, else its first.
  for (const size_t index : pattern->rules) {
    const PolicyRule& rule = rules_[index];
    if (std::find(rule.uids.begin(), rule.uids.end(), uid) != rule.uids.end()) {
      return &rule;
    }
  }
  return pattern->rules.empty() ? nullptr : &rules_[pattern->rules.front()];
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
