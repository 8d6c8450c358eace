// Splitting a policy line into words, and writing one back.
#include "policy_words.h"

#include "text/display_text.h"
#include "vantle/unicode.h"

namespace vantle::registry {
namespace {

constexpr std::string_view kBlanks = " \t";
// How much of a word a message quotes: enough to find it in the file, never a whole
// megabyte on one log line.
constexpr size_t kQuotedCodePoints = 64;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there starts none.
size_t sequenceLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (length == 0 || length > text.size() - at) {
    return 0;
  }
  // The decoder knows overlong forms, surrogates and the top of the range: a sequence that
  // comes back unchanged is valid.
  const std::string_view sequence = text.substr(at, length);
  return utf16ToUtf8(utf8ToUtf16(sequence)) == sequence ? length : 0;
}

// The end of the unquoted run of bytes that starts at `at`: the next blank or the line's end.
size_t runEnd(std::string_view line, size_t at) {
  const size_t end = line.find_first_of(kBlanks, at);
  return end == std::string_view::npos ? line.size() : end;
}

// The quoted word that starts at line[*at] (its opening quote), unescaped into *word; *at moves
// past it. On a fault, *reason names the word as written.
bool readQuoted(std::string_view line, size_t* at, std::string* word, std::string* reason) {
  const size_t start = *at;
  size_t i = start + 1;
  while (i < line.size() && line[i] != '"') {
    if (line[i] == '\\') {
      if (i + 1 == line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) {
        *reason = "bad escape in " + messageWord(line.substr(start, runEnd(line, i) - start));
        return false;
      }
      ++i;
    }
    *word += line[i++];
  }
  if (i == line.size()) {
    *reason = "unterminated quote in " + messageWord(line.substr(start));
    return false;
  }
  ++i;  // the closing quote
  if (i < line.size() && !isBlank(line[i])) {
    *reason = "stray quote in " + messageWord(line.substr(start, runEnd(line, i) - start));
    return false;
  }
  *at = i;
  return true;
}

}  // namespace

bool splitPolicyWords(std::string_view line, std::vector<std::string>* words, std::string* reason) {
  words->clear();
  size_t at = 0;
  for (;;) {
    while (at < line.size() && isBlank(line[at])) {
      ++at;
    }
    if (at == line.size() || line[at] == '#') {
      return true;
    }
    if (line[at] == '"') {
      std::string word;
      if (!readQuoted(line, &at, &word, reason)) {
        return false;
      }
      words->push_back(std::move(word));
      continue;
    }
    const size_t end = runEnd(line, at);
    const std::string_view word = line.substr(at, end - at);
    if (word.find('"') != std::string_view::npos) {
      *reason = "stray quote in " + messageWord(word);
      return false;
    }
    if (word.find('\\') != std::string_view::npos) {
      *reason = "stray backslash in " + messageWord(word);
      return false;
    }
    words->emplace_back(word);
    at = end;
  }
}

std::string policyWord(std::string_view word) {
  const bool plain =
      !word.empty() && word[0] != '#' && word.find_first_of(" \t\"\\") == std::string_view::npos;
  if (plain) {
    return std::string(word);
  }
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string messageWord(std::string_view word) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out = "\"";
  size_t at = 0;
  for (size_t shown = 0; at < word.size() && shown < kQuotedCodePoints; ++shown) {
    const size_t length = sequenceLength(word, at);
    if (word[at] == '"') {
      out += "\\\"";  // the log leaves quotes alone; inside quotes one must be escaped
      ++at;
    } else if (length == 0) {
      const auto byte = static_cast<unsigned char>(word[at]);
      out += "\\x";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
      ++at;
    } else {
      out += logText(utf8ToUtf16(word.substr(at, length)));
      at += length;
    }
  }
  out += '"';
  if (at < word.size()) {
    out += "...";
  }
  return out;
}

}  // namespace vantle::registry
