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

}  // namespace roomwell::cli
