// The words of a policy line: a table of lines with the words they hold or the fault they
// are, and words written back that read back as themselves.
#include "policy_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::registry {
namespace {

using Words = std::vector<std::string>;

TEST(PolicyWordsTest, SplitsAtSpacesAndTabsOnlyAndReadsQuotedWords) {
  struct Row {
    std::string line;
    Words words;
    std::string fault;  // empty for a line that splits
  };
  const Row rows[] = {
      {"", {}, ""},
      {" \t ", {}, ""},
      {"own demo.* alice", {"own", "demo.*", "alice"}, ""},
      {"\town\t\tpower  1000 ", {"own", "power", "1000"}, ""},
      // A carriage return or another control byte separates nothing.
      {"own a\rb 1000", {"own", "a\rb", "1000"}, ""},
      {"own a\vb\f 1000", {"own", "a\vb\f", "1000"}, ""},
      // Quoted words: blanks inside, the two escapes, an empty word, `#` as a character.
      {"own \"a b\" 1000", {"own", "a b", "1000"}, ""},
      {"own \"a\tb*\" 1000", {"own", "a\tb*", "1000"}, ""},
      {"own \"say \\\"hi\\\"\" 1", {"own", "say \"hi\"", "1"}, ""},
      {"own \"back\\\\slash\" 1", {"own", "back\\slash", "1"}, ""},
      {"own \"\" 1", {"own", "", "1"}, ""},
      {"own \"#x\" 1 # a comment", {"own", "#x", "1"}, ""},
      {"\"own\" power 1", {"own", "power", "1"}, ""},
      // A comment starts at a word's `#`, not inside one.
      {"own a#b 1 #c d", {"own", "a#b", "1"}, ""},
      {"# all of it", {}, ""},
      {"own x 1#", {"own", "x", "1#"}, ""},
      // A comment holds anything.
      {"own x 1 # \"unbalanced \\ here", {"own", "x", "1"}, ""},
      // A stray quote or backslash is a fault, not part of a name.
      {"own \"a b 1000", {}, "unterminated quote in \"\\\"a b 1000\""},
      {"own \"a", {}, "unterminated quote in \"\\\"a\""},
      {"own \"a\\\" 1", {}, "unterminated quote in \"\\\"a\\\\\\\" 1\""},
      {"own \"a b\"c 1", {}, "stray quote in \"\\\"a b\\\"c\""},
      {"own a\"b 1", {}, "stray quote in \"a\\\"b\""},
      {"own a\" 1", {}, "stray quote in \"a\\\"\""},
      {"own a\\ b 1000", {}, "stray backslash in \"a\\\\\""},
      {"own \\ 1", {}, "stray backslash in \"\\\\\""},
      {"own \"a\\n\" 1", {}, "bad escape in \"\\\"a\\\\n\\\"\""},
      {"own \"a\\", {}, "bad escape in \"\\\"a\\\\\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Words words;
    std::string fault;
    const bool split = splitPolicyWords(row.line, &words, &fault);
    EXPECT_EQ(split, row.fault.empty());
    EXPECT_EQ(fault, row.fault);
    if (split) {
      EXPECT_EQ(words, row.words);
    }
  }
}

TEST(PolicyWordsTest, AWordWrittenBackReadsBackAsItself) {
  const std::string words[] = {
      "demo.*", "a b", "tab\there", "#hash", "a#b", "\"quoted\"", "back\\slash", "", "caf\xC3\xA9",
  };
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    Words read;
    std::string fault;
    ASSERT_TRUE(splitPolicyWords("own " + policyWord(word) + " 1", &read, &fault)) << fault;
    EXPECT_EQ(read, (Words{"own", word, "1"}));
  }
  // Plain words stay as they are.
  EXPECT_EQ(policyWord("demo.*"), "demo.*");
  EXPECT_EQ(policyWord("a#b"), "a#b");
  EXPECT_EQ(policyWord("a b"), "\"a b\"");
}

}  // namespace
}  // namespace vantle::registry
