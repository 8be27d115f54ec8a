/*
 * Turns a record's source, time, tags and message into a file path and one tab-separated line.
 * split_source() yields the parts that append_path() joins with the root prefix and the UTC date,
 * while append_line() writes the columns and cleans tags and message so that they cannot add a
 * separator of their own. The append functions only add to the end of the caller's string and do
 * not clear it.
 */
#include "line_format.hpp"

#include <charconv>

#include "roomwell/common/utf8.hpp"

namespace roomwell::logwriter::detail {

// The parts are views into source, which must outlive out. count keeps rising past the array's
// size, so "a.b.c.d" stores three parts, counts 4 and ends as TooDeep.
SourceCheck split_source(std::string_view source, SourceParts& out) {
  out.count = 0;
  bool invalid = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= source.size(); ++i) {
    // One step past the end acts as a final '.', which closes the last part. It also makes an
    // empty source Invalid, since i equals start at once.
    const char c = i < source.size() ? source[i] : '.';
    if (c == '/' || c == '\\') invalid = true;
    if (c != '.') continue;
    if (i == start) invalid = true;  // empty part
    if (out.count < kMaxSourceParts) out.part[out.count] = source.substr(start, i - start);
    ++out.count;
    start = i + 1;
  }
  if (invalid) return SourceCheck::Invalid;
  if (out.count > kMaxSourceParts) return SourceCheck::TooDeep;
  return SourceCheck::Ok;
}

MonthDay utc_month_day(std::uint64_t secs) {
  // Days to civil date (proleptic Gregorian), after H. Hinnant's chrono-compatible algorithms.
  const std::int64_t z = static_cast<std::int64_t>(secs / 86400) + 719468;
  // An era is 400 years, or 146097 days, counted from 1 March of year 0. Second 0 gives z 719468,
  // era 4 and doe 135080, the day within the era.
  const std::int64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing: 135080 gives yoe 369, and doy is then 306.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day at the end of the year. Here mp is 10, so day
  // is 306 - 306 + 1 = 1 and month is 10 - 9 = 1, the first of January.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {month, day};
}

std::string root_prefix(const std::filesystem::path& root) {
  const std::string& text = root.native();
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

namespace {

// Expects v below 100; 7 becomes "07".
void append_two_digits(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_number(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  if (c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

void append_path(std::string& out, std::string_view prefix, const SourceParts& parts, std::uint64_t now_secs) {
  out.append(prefix);
  // The second bound matters because count may be larger than the array.
  for (std::size_t i = 0; i < parts.count && i < kMaxSourceParts; ++i) {
    out.append(parts.part[i]);
    out.push_back('/');
  }
  // The date changes once a day; keep the last one per thread instead of redoing the calendar.
  thread_local std::uint64_t cached_day = UINT64_MAX;
  // Exactly nine characters without a terminating zero, hence the explicit length in the append
  // below.
  thread_local char cached_name[9];  // "MM-DD.log"
  const std::uint64_t day = now_secs / 86400;
  if (day != cached_day) {
    const MonthDay md = utc_month_day(now_secs);
    std::string name;
    append_two_digits(name, md.month);
    name.push_back('-');
    append_two_digits(name, md.day);
    name.append(".log");
    name.copy(cached_name, sizeof cached_name);
    cached_day = day;
  }
  out.append(cached_name, sizeof cached_name);
}

// Dropping commas and white space keeps the tag list and the tab columns splittable: "a, b"
// becomes "ab".
void append_clean_tag(std::string& out, std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size()) {
    const char c = tag[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c != ',' && !is_white_space(static_cast<unsigned char>(c))) out.push_back(c);
      ++i;
      continue;
    }
    const Utf8Sequence seq = decode_utf8(tag, i);
    // Only one byte is skipped, so a valid sequence starting right after a broken byte is still
    // recognised.
    if (!seq.valid) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (!is_white_space(seq.code_point)) out.append(tag.substr(i, seq.length));
    i += seq.length;
  }
}

void append_escaped_message(std::string& out, std::string_view message) {
  std::size_t run = 0;  // start of the pending run of unchanged bytes
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c != '\t' && c != '\r' && c != '\n') continue;
    out.append(message.substr(run, i - run));
    if (c == '\t') {
      out.push_back(' ');
    } else {
      out.append("[BR]");
      // Skipping the LF makes the pair count as one break: "a\tb\r\nc" becomes "a b[BR]c". run
      // then starts after both bytes.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
    }
    run = i + 1;
  }
  out.append(message.substr(run));
}

void append_line(std::string& out, std::uint64_t timestamp, std::uint32_t origin, std::uint8_t level,
                 const std::vector<std::string>& tags, std::string_view message) {
  append_number(out, timestamp);
  out.push_back('\t');
  append_number(out, origin);
  out.push_back('\t');
  // The level widens to 64 bits in the call, so it is written as digits and not as a character.
  append_number(out, level);
  out.push_back('\t');
  if (tags.empty()) {
    // A placeholder keeps the column from being empty; level 10 without tags and with message "hi"
    // ends in 10, tab, '-', tab, "hi".
    out.push_back('-');
  } else {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_clean_tag(out, tags[i]);
    }
  }
  out.push_back('\t');
  append_escaped_message(out, message);
  out.push_back('\n');
}

}  // namespace roomwell::logwriter::detail
