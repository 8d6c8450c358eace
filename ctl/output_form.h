// registryctl's output layer: the two text forms of a record (aligned columns for a person at
// a terminal, tab-separated lines for a script reading a pipe), the text of each field in the
// terminal form of vantle's escaping, times in RFC 3339 UTC, and JSON documents through
// nlohmann-json, where text is escaped as JSON and kept whole.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::ctl {

using Json = nlohmann::ordered_json;  // keys in the order they are documented
using WallClock = std::chrono::system_clock;

// The form of the text output: aligned columns under a header line, or records without a
// header as tab-separated fields, one record a line.
enum class TextForm { kTerminal, kPiped };

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // each as long as the header
};

// The table in the form: kTerminal pads every column but the last with spaces to its widest
// cell (counted in code points) plus two; kPiped writes only the rows, fields joined by tabs.
// Cells must be field text already (fieldText), so that none holds a tab or a line break.
std::string renderTable(const Table& table, TextForm form);

// Text from a peer, a process or a file (UTF-16 or UTF-8) as one field of text output: vantle's
// terminal form, so that nothing in it acts on a terminal and every record stays one line.
std::string fieldText(std::u16string_view text);
std::string fieldText(std::string_view utf8);

// The same text as a JSON string's value: UTF-8 with invalid sequences replaced, and the
// serialiser escapes what JSON needs.
std::string jsonText(std::u16string_view text);

// The time as RFC 3339 in UTC: "2027-01-04T14:35:31Z", or with milliseconds
// "2027-01-04T14:35:31.250Z".
std::string rfc3339Utc(WallClock::time_point time, bool milliseconds = false);

// One JSON document as registryctl writes it: compact, one line, with its newline.
std::string jsonLine(const Json& document);

}  // namespace vantle::ctl
