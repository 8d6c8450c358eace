// Names in the registry's log: rows of names a peer might send and the exact bytes each must
// give, so that no control sequence reaches a terminal and every escape is one of ours.
#include <gtest/gtest.h>

#include <string>

#include "log_name.h"

namespace vantle::registry {
namespace {

struct LogNameCase {
  const char* what;
  std::u16string name;
  std::string logged;
};

TEST(LogNameTest, EscapesWhatATerminalWouldActOn) {
  const LogNameCase cases[] = {
      {"plain", u"demo.echo", "demo.echo"},
      {"empty", u"", ""},
      {"two-byte UTF-8", u"caf\u00E9", "caf\xC3\xA9"},
      {"three-byte UTF-8", u"\u20AC\uFFFF", "\xE2\x82\xAC\xEF\xBF\xBF"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"NUL", std::u16string(u"a\0b", 3), "a\\x00b"},
      {"escape sequence", u"\u001B[31mred", "\\x1b[31mred"},
      {"newline and tab", u"a\nb\tc", "a\\x0ab\\x09c"},
      {"unit separator", u"\u001F", "\\x1f"},
      {"DEL", u"\u007F", "\\x7f"},
      {"C1 CSI", u"\u009B2J", "\\u009b2J"},
      {"first C1", u"\u0080", "\\u0080"},
      {"U+00A0 is no control", u"\u00A0", "\xC2\xA0"},
      {"backslash", u"a\\x41", "a\\\\x41"},
      {"lead surrogate at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"lead surrogate before a letter",
       u"\xD83D"
       u"a",
       "\xEF\xBF\xBD"
       "a"},
      {"trail surrogate alone", u"\xDE00", "\xEF\xBF\xBD"},
      {"pair in the wrong order", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const LogNameCase& row : cases) {
    EXPECT_EQ(logName(row.name), row.logged) << row.what;
  }
}

}  // namespace
}  // namespace vantle::registry
