/*
 * Lays out text for a terminal, measuring in display columns rather than bytes so that wide and
 * combining characters line up. A table goes through column_widths, which shrinks columns to fit,
 * and then render_lines, which cuts and pads the cells; render_table does both in one call. The
 * two steps are also separate so that rows can be rendered in several parts with the same widths.
 * Table cells are printed as given, so control characters have to be replaced with cell_text
 * beforehand. Time formatting and label-and-value lists stand apart from the tables.
 */
#include "table.hpp"

#include <algorithm>
#include <ctime>

#include "roomwell/common/utf8.hpp"

namespace roomwell::cli {

namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The code point at `i` (U+FFFD for an invalid part), moving `i` past it.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  // The loops that call this end only if the length is at least 1, for invalid bytes too.
  const Utf8Sequence seq = decode_utf8(s, i);
  i += seq.length;
  return seq.valid ? seq.code_point : U'\uFFFD';
}

int code_point_width(char32_t cp) {
  // Combining marks, zero-width characters and variation selectors take no column of their own.
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                    (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

// A negative count is raised to 0 first; cast to size_t it would ask for a huge string.
void pad(std::string& line, int columns) { line.append(static_cast<std::size_t>(std::max(columns, 0)), ' '); }

}  // namespace

// Keeps text on one line: tabs and line breaks become spaces, while other control characters, ESC
// among them, become U+FFFD and cannot start a terminal sequence.
std::string cell_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = decode_utf8(text, i);
    const char32_t cp = seq.code_point;
    if (!seq.valid) {
      out += kReplacement;
    } else if (cp == '\t' || cp == '\n' || cp == '\r') {
      out += ' ';
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += kReplacement;
    } else {
      out.append(text, i, seq.length);
    }
    i += seq.length;
  }
  return out;
}

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for the negative values that bytes above 0x7F can have
  // as plain char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int display_width(const std::string& text) {
  int width = 0;
  for (std::size_t i = 0; i < text.size();) width += code_point_width(next_code_point(text, i));
  return width;
}

// Cuts between code points and may come out narrower than `width`: three wide characters (6
// columns) cut to 4 keep one, as a second would need 4 of the 3 columns left beside the ellipsis.
std::string shorten(const std::string& text, int width) {
  if (display_width(text) <= width) return text;
  if (width <= 0) return "";
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const int w = code_point_width(next_code_point(text, i));
    if (used + w > width - 1) break;
    out.append(text, start, i - start);
    used += w;
  }
  // "Say hello …" reads as if a word were missing.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + kEllipsis;
}

// Each row needs at least as many cells as there are headers. A `width` of 0 or less means no
// limit.
std::vector<int> column_widths(const Table& table, int width) {
  const std::size_t n = table.headers.size();
  std::vector<int> natural(n), floor(n);
  for (std::size_t c = 0; c < n; ++c) {
    natural[c] = display_width(table.headers[c]);
    for (const auto& row : table.rows) natural[c] = std::max(natural[c], display_width(row[c]));
    // A column never shrinks below its header, or below 3 columns if the header is shorter, unless
    // its content is narrower still.
    floor[c] = std::min(natural[c], std::max(display_width(table.headers[c]), 3));
  }
  const std::vector<bool> free = free_columns(table);
  std::vector<int> widths = natural;
  if (width > 0 && n > 0) {
    // Two spaces separate neighbouring columns, as in render_lines.
    int total = 2 * static_cast<int>(n - 1);
    for (int w : widths) total += w;
    // Free-text columns give way first; the others shrink only if that is not enough.
    for (const bool free_pass : {true, false}) {
      while (total > width) {
        std::size_t widest = n;
        for (std::size_t c = 0; c < n; ++c) {
          // Takes one column at a time from the widest, the leftmost on a tie. Widths 20 and 10
          // with a limit of 24 start at a total of 32, so the first shrinks to 12.
          if ((!free_pass || free[c]) && widths[c] > floor[c] && (widest == n || widths[c] > widths[widest])) widest = c;
        }
        if (widest == n) break;  // at their narrowest: next pass, or let the terminal wrap
        --widths[widest];
        --total;
      }
    }
  }
  return widths;
}

std::vector<bool> free_columns(const Table& table) {
  const std::size_t n = table.headers.size();
  // With no free-text columns named, every column counts as free.
  std::vector<bool> free(n, table.free_text.empty());
  for (std::size_t c = 0; c < n; ++c) {
    for (const auto& name : table.free_text) free[c] = free[c] || name == table.headers[c];
  }
  return free;
}

std::string render_lines(const Table& table, const std::vector<int>& widths, bool with_header, bool bold_header,
                         bool cut_every_column) {
  const std::size_t n = table.headers.size();
  if (n == 0) return "";
  const std::vector<bool> free = free_columns(table);
  auto line_of = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t c = 0; c < n; ++c) {
      // Without `cut_every_column`, a cell outside the free-text columns stays whole even when
      // wider than its column.
      const std::string cell = cut_every_column || free[c] ? shorten(cells[c], widths[c]) : cells[c];
      line += cell;
      if (c + 1 < n) pad(line, widths[c] - display_width(cell) + 2);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  };

  std::string out;
  if (with_header) {
    const std::string header = line_of(table.headers);
    out += bold_header ? "\x1b[1m" + header + "\x1b[0m\n" : header + "\n";
  }
  for (const auto& row : table.rows) out += line_of(row) + "\n";
  return out;
}

std::string render_table(const Table& table, int width, bool bold_header) {
  if (table.headers.empty()) return "";
  return render_lines(table, column_widths(table, width), true, bold_header, true);
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string local_time(std::int64_t milliseconds) {
  std::int64_t seconds = milliseconds / 1000;
  // Division rounds towards zero: -1500 ms gives -1 with remainder -500, so this makes it -2.
  if (milliseconds % 1000 < 0) --seconds;  // floor, for times before 1970
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(milliseconds);
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return std::to_string(milliseconds);
  const long offset = tm.tm_gmtoff;
  // The sign is taken off first so that it is printed once: -12600 s gives 210 minutes, "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(text) + zone;
}

UtcTime utc_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t utc = ::timegm(&tm);
  // timegm normalises impossible dates, so the returned day tells a caller about them: 31 February
  // 2026 comes back as day 3.
  return {static_cast<std::int64_t>(utc), tm.tm_mday};
}

std::string render_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::size_t width = 0;
  for (const auto& [label, value] : fields) width = std::max(width, label.size() + 1);
  std::string out;
  for (const auto& [label, value] : fields) {
    // Values start two spaces after the longest label's colon: beside "Topic", "Name" gets three.
    // Labels are counted in bytes, so they line up only when ASCII.
    out += label + ":" + std::string(width + 2 - label.size() - 1, ' ') + cell_text(value) + "\n";
  }
  return out;
}

}  // namespace roomwell::cli
