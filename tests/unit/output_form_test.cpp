// registryctl's output layer: the two table forms, field text, RFC 3339 times and JSON lines.
#include "output_form.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vantle::ctl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Widths count characters, not bytes: "café.long" is nine characters in ten bytes, so the first
// column is nine wide plus a gap of two. The last column gets no trailing spaces. The piped form
// leaves the header out.
TEST(OutputFormTest, ATableIsAlignedOnATerminalAndTabSeparatedThroughAPipe) {
  Table table;
  table.header = {"NAME", "PID", "UNIT"};
  table.rows = {{"demo", "12", "-"}, {"café.long", "3", "x.service"}};
  EXPECT_EQ(renderTable(table, TextForm::kTerminal),
            "NAME       PID  UNIT\n"
            "demo       12   -\n"
            "café.long  3    x.service\n");
  EXPECT_EQ(renderTable(table, TextForm::kPiped), "demo\t12\t-\ncafé.long\t3\tx.service\n");
  // Without rows the terminal form still shows its header, with each column back to the header's
  // own width, while a pipe gets no text at all.
  table.rows.clear();
  EXPECT_EQ(renderTable(table, TextForm::kTerminal), "NAME  PID  UNIT\n");
  EXPECT_EQ(renderTable(table, TextForm::kPiped), "");
}

TEST(OutputFormTest, FieldTextKeepsEveryRecordOneLineAndJsonKeepsTheText) {
  // Field text turns control characters into \xNN and doubles the backslash, so an escape can't be
  // confused with text that looks like one. The direction override U+202E is escaped too, while
  // JSON carries it as it is.
  const struct {
    std::u16string text;
    std::string field;
    std::string json;  // the value as serialised
  } cases[] = {
      {u"demo.IEcho", "demo.IEcho", "\"demo.IEcho\""},
      {u"a\tb\nc", "a\\x09b\\x0ac", "\"a\\tb\\nc\""},
      {u"\x1b[31m", "\\x1b[31m", "\"\\u001b[31m\""},
      {u"q\"\\", "q\"\\\\", "\"q\\\"\\\\\""},
      {u"caf\u00e9", "caf\u00e9", "\"caf\u00e9\""},
      {u"\u202egnp", "\\u{202e}gnp", "\"\u202egnp\""},
      {std::u16string(1, u'\xd800'), "\ufffd", "\"\ufffd\""},  // an unpaired surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fieldText(c.text), c.field);
    EXPECT_EQ(jsonLine(Json(jsonText(c.text))), c.json + "\n") << c.field;
  }
  // The byte string overload replaces the invalid byte 0xff with U+FFFD and still escapes the tab
  // after it.
  EXPECT_EQ(fieldText(std::string_view("bad\xff\tx")), "bad\ufffd\\x09x");
  // Bytes that are no UTF-8 never make the serialiser fail.
  EXPECT_EQ(jsonLine(Json(std::string("a\xff"))), "\"a\ufffd\"\n");
}

TEST(OutputFormTest, TimesAreRfc3339InUtc) {
  const WallClock::time_point epoch{};
  // Fractions are cut, not rounded, and cut downwards: one millisecond before the epoch belongs to
  // the last second of 1969.
  const struct {
    WallClock::time_point time;
    bool milliseconds;
    std::string text;
  } cases[] = {
      {epoch, false, "1970-01-01T00:00:00Z"},
      {epoch, true, "1970-01-01T00:00:00.000Z"},
      {epoch + seconds(1798986931) + milliseconds(250), false, "2027-01-03T14:35:31Z"},
      {epoch + seconds(1798986931) + milliseconds(250), true, "2027-01-03T14:35:31.250Z"},
      {epoch + seconds(951782400), false, "2000-02-29T00:00:00Z"},
      {epoch - milliseconds(1), true, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339Utc(c.time, c.milliseconds), c.text);
  }
}

TEST(OutputFormTest, AJsonLineIsCompactWithKeysInOrder) {
  // Sorted keys would put "a" first; the expected line keeps the order of insertion.
  const Json object = {{"name", "x"}, {"uid", 0}, {"a", nullptr}};
  EXPECT_EQ(jsonLine(object), "{\"name\":\"x\",\"uid\":0,\"a\":null}\n");
}

}  // namespace
}  // namespace vantle::ctl
