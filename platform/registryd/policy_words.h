// The words of a policy file's line, and the way a word is written back. Words are separated by
// spaces and tabs only; a word in double quotes may hold any other byte, blanks included, with
// `\"` for a quote and `\\` for a backslash. A word that starts with `#` (unquoted) begins a
// comment. A quote or a backslash anywhere else is a fault: it would otherwise be read as part
// of a name nobody meant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle::registry {

// The words of line, unescaped, up to a comment. False, with *reason ("stray quote in "X"",
// "stray backslash in "X"", "bad escape in "X"" or "unterminated quote in "X""), when a quote
// or a backslash is out of place; *words is then incomplete.
[[nodiscard]] bool splitPolicyWords(std::string_view line, std::vector<std::string>* words,
                                    std::string* reason);

// word as a policy file writes it: as it is when it reads back as itself, else in double quotes
// with `"` and `\` escaped.
std::string policyWord(std::string_view word);

// A word for a message: in double quotes, escaped as the log escapes names, with a quote as \"
// (and a byte that belongs to no valid UTF-8 sequence as \xNN), and cut after 64 code points,
// with "..." after the closing quote.
std::string messageWord(std::string_view word);

}  // namespace vantle::registry
