#pragma once
// Text for people: aligned tables that fit a width, cell text made safe for a terminal, local
// times and yes/no.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace roomwell::cli {

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;  // each as long as `headers`
  // Columns of free text (names, topics, messages), narrowed before the others so that ids stay
  // whole as long as possible. Empty: every column is.
  std::vector<std::string> free_text = {};
};

// Columns two spaces apart, a header line, no trailing blanks. With `width` > 0, the widest
// free-text columns are narrowed first, then the widest others (never below their header),
// until a line fits; cells that no longer fit end in "…". `bold_header` wraps the header line
// in the terminal's bold.
std::string render_table(const Table& table, int width, bool bold_header);

// render_table's parts, for a table printed a few rows at a time: the column widths its rows
// need within `width`, which columns are free text, and the lines of its rows (with the header
// line first when `with_header`) in the given widths. Without `cut_every_column` only free-text
// cells are cut to their width; the others (ids) are written whole, even wider than it.
std::vector<int> column_widths(const Table& table, int width);
std::vector<bool> free_columns(const Table& table);
std::string render_lines(const Table& table, const std::vector<int>& widths, bool with_header, bool bold_header,
                         bool cut_every_column);

// `text` as one line that cannot steer a terminal: invalid UTF-8 and control characters become
// U+FFFD, tabs and line breaks a blank.
std::string cell_text(const std::string& text);

// ASCII letters in lower case, for what ignores case (filters, answers to a question).
std::string lower(std::string text);

// Columns `text` takes on a terminal (wide East Asian characters count two, combining marks none).
int display_width(const std::string& text);

// `text` cut to at most `width` columns, ending in "…" when something was cut.
std::string shorten(const std::string& text, int width);

std::string yes_no(bool value);

// "Label:  value" lines with the values aligned, each value made safe with cell_text.
std::string render_fields(const std::vector<std::pair<std::string, std::string>>& fields);

// Milliseconds since the epoch as a local ISO 8601 time with its offset, e.g.
// "2026-12-21T03:04:05+01:00".
std::string local_time(std::int64_t milliseconds);

// A UTC calendar time as timegm reads it: seconds since the epoch, and the day of the month it
// came to (a day past the month's end rolls over: 31 April is 1 May).
struct UtcTime {
  std::int64_t seconds;
  int day;
};
UtcTime utc_time(int year, int month, int day, int hour, int minute, int second);

}  // namespace roomwell::cli
