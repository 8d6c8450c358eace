// Tables, field text, times and JSON lines for registryctl's output.
#include "output_form.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "text/display_text.h"
#include "vantle/unicode.h"

namespace vantle::ctl {
namespace {

// Code points of UTF-8 text, the width the columns are padded to: every field is in terminal
// form, so each of them takes one cell (wide characters aside).
size_t codePoints(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void appendRow(std::string* out, const std::vector<std::string>& cells,
               const std::vector<size_t>& widths, TextForm form) {
  for (size_t column = 0; column < cells.size(); ++column) {
    out->append(cells[column]);
    if (column + 1 == cells.size()) {
      break;
    }
    if (form == TextForm::kPiped) {
      out->push_back('\t');
    } else {
      out->append(widths[column] - codePoints(cells[column]) + 2, ' ');
    }
  }
  out->push_back('\n');
}

}  // namespace

std::string renderTable(const Table& table, TextForm form) {
  std::vector<size_t> widths(table.header.size(), 0);
  for (size_t column = 0; column < widths.size(); ++column) {
    widths[column] = codePoints(table.header[column]);
    for (const std::vector<std::string>& row : table.rows) {
      widths[column] = std::max(widths[column], codePoints(row[column]));
    }
  }
  std::string out;
  if (form == TextForm::kTerminal) {
    appendRow(&out, table.header, widths, form);
  }
  for (const std::vector<std::string>& row : table.rows) {
    appendRow(&out, row, widths, form);
  }
  return out;
}

std::string fieldText(std::u16string_view text) { return terminalText(text); }

std::string fieldText(std::string_view utf8) { return terminalText(utf8ToUtf16(utf8)); }

std::string jsonText(std::u16string_view text) { return displayText(text); }

std::string rfc3339Utc(WallClock::time_point time, bool milliseconds) {
  using std::chrono::duration_cast;
  const auto sinceEpoch = duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
  auto fraction = sinceEpoch - seconds;
  if (fraction.count() < 0) {  // before 1970: the second below, and a positive fraction
    seconds -= std::chrono::seconds(1);
    fraction += std::chrono::seconds(1);
  }
  const time_t whole = static_cast<time_t>(seconds.count());
  tm parts{};
  if (::gmtime_r(&whole, &parts) == nullptr) {
    return "-";
  }
  char text[40];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  if (milliseconds) {
    length += static_cast<size_t>(std::snprintf(text + length, sizeof text - length, ".%03lld",
                                                static_cast<long long>(fraction.count())));
  }
  return std::string(text, length) + "Z";
}

std::string jsonLine(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vantle::ctl
