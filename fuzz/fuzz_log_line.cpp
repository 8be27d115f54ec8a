// Log line formatting and the source-name check of the file log writer.
//
// Input: first line the source name (also used as a log root), second line the tags separated by
// '|' (an empty line: no tags), the rest the message. The numbers (timestamps, origin, level) are
// derived from a hash of the whole input, so every input names one case.
//
// Checked: split_source agrees with a plain split at '.', a valid name gives the path
// <root>/<part>/.../MM-DD.log with the UTC date of "now" (also when the day changes between
// calls), and a line is always five tab-separated fields ending in one LF, with the message
// escaped and the tags free of separators.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "line_format.hpp"
#include "roomwell/logwriter/logger.hpp"

namespace {

using namespace roomwell::logwriter;
using namespace roomwell::logwriter::detail;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

void check_source(std::string_view source) {
  const auto parts = split(source, '.');
  bool invalid = false;
  for (std::string_view p : parts) {
    if (p.empty() || p.find_first_of("/\\") != std::string_view::npos) invalid = true;
  }
  const SourceCheck expected = invalid ? SourceCheck::Invalid
                               : parts.size() > kMaxSourceParts ? SourceCheck::TooDeep
                                                                : SourceCheck::Ok;
  SourceParts out;
  const SourceCheck got = split_source(source, out);
  FUZZ_CHECK_MSG(got == expected, source);
  FUZZ_CHECK(out.count == parts.size());
  for (std::size_t i = 0; i < out.count && i < kMaxSourceParts; ++i) FUZZ_CHECK(out.part[i] == parts[i]);

  // The refusal texts name the source; they must exist for any source.
  FUZZ_CHECK(!LogError(LogError::InvalidSrc{std::string(source)}).display().empty());
  FUZZ_CHECK(!LogError(LogError::SrcTooDeep{std::string(source), parts.size()}).debug().empty());
}

// Month and day through the standard calendar, for any count of seconds: the Gregorian calendar
// repeats every 146097 days, which also keeps the year inside std::chrono's range.
MonthDay reference_month_day(std::uint64_t secs) {
  constexpr std::uint64_t kCycle = 146097ull * 86400ull;
  const std::chrono::sys_days day{std::chrono::days{static_cast<std::int64_t>((secs % kCycle) / 86400)}};
  const std::chrono::year_month_day ymd{day};
  return {static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::string file_name(MonthDay md) {
  std::string name;
  name += static_cast<char>('0' + md.month / 10);
  name += static_cast<char>('0' + md.month % 10);
  name += '-';
  name += static_cast<char>('0' + md.day / 10);
  name += static_cast<char>('0' + md.day % 10);
  name += ".log";
  return name;
}

void check_path(std::string_view source, const std::string& prefix, std::uint64_t now) {
  SourceParts parts;
  if (split_source(source, parts) != SourceCheck::Ok) return;
  const MonthDay md = utc_month_day(now);
  const MonthDay want = reference_month_day(now);
  FUZZ_CHECK(md.month == want.month && md.day == want.day);

  std::string expected = prefix;
  for (std::size_t i = 0; i < parts.count; ++i) expected += std::string(parts.part[i]) + "/";
  expected += file_name(want);
  std::string out;
  append_path(out, prefix, parts, now);
  FUZZ_CHECK_MSG(out == expected, out);
}

void check_root(std::string_view text) {
  const std::string prefix = root_prefix(std::filesystem::path(std::string(text)));
  FUZZ_CHECK(prefix.find("//") == std::string::npos);
  FUZZ_CHECK(prefix.empty() == text.empty());
  if (!prefix.empty()) FUZZ_CHECK(prefix.back() == '/');
  std::string a, b;
  for (char c : text) if (c != '/') a += c;
  for (char c : prefix) if (c != '/') b += c;
  FUZZ_CHECK(a == b);
}

// Decodes one well-formed UTF-8 sequence; 0 when the bytes at `i` are not one.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool all_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void check_tag(std::string_view tag) {
  std::string out;
  append_clean_tag(out, tag);
  FUZZ_CHECK(out.find_first_of(", \t\r\n\v\f") == std::string::npos);
  // Only removals: the output is the input with some bytes left out.
  std::size_t j = 0;
  for (std::size_t i = 0; i < tag.size() && j < out.size(); ++i) {
    if (tag[i] == out[j]) ++j;
  }
  FUZZ_CHECK(j == out.size());
  if (!all_utf8(tag)) return;
  // Well-formed text: whole characters are removed, exactly the white space and ','.
  std::string expected;
  char32_t cp;
  for (std::size_t i = 0; i < tag.size();) {
    const std::size_t n = utf8_at(tag, i, cp);
    if (cp != ',' && !unicode_space(cp)) expected.append(tag.substr(i, n));
    i += n;
  }
  FUZZ_CHECK_MSG(out == expected, tag);
}

std::string reference_escape(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\t') {
      out += ' ';
    } else if (c == '\r') {
      out += "[BR]";
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "[BR]";
    } else {
      out += c;
    }
  }
  return out;
}

void check_line(std::uint64_t timestamp, std::uint32_t origin, std::uint8_t level,
                const std::vector<std::string>& tags, std::string_view message) {
  std::string line = "stale";  // append_line appends: what was there stays
  append_line(line, timestamp, origin, level, tags, message);
  FUZZ_CHECK(line.starts_with("stale"));
  std::string_view body(line);
  body.remove_prefix(5);
  FUZZ_CHECK(!body.empty() && body.back() == '\n');
  body.remove_suffix(1);
  FUZZ_CHECK(body.find_first_of("\r\n") == std::string_view::npos);
  const auto fields = split(body, '\t');
  FUZZ_CHECK_MSG(fields.size() == 5, line);
  FUZZ_CHECK(fields[0] == std::to_string(timestamp));
  FUZZ_CHECK(fields[1] == std::to_string(origin));
  FUZZ_CHECK(fields[2] == std::to_string(level));
  if (tags.empty()) {
    FUZZ_CHECK(fields[3] == "-");
  } else {
    std::string joined;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i != 0) joined += ',';
      append_clean_tag(joined, tags[i]);
    }
    FUZZ_CHECK(fields[3] == joined);
  }
  FUZZ_CHECK(fields[4] == reference_escape(message));
  for (const auto& tag : tags) check_tag(tag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::string_view source = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string_view tag_line = rest.substr(0, second);
  const std::string_view message = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  std::vector<std::string> tags;
  if (!tag_line.empty()) {
    for (std::string_view t : split(tag_line, '|')) tags.emplace_back(t);
  }

  const std::uint64_t h = fnv1a(input);
  const std::uint64_t recent = h % 4102444800ull;  // before 2100
  const std::uint64_t next_day = recent + 86400 - recent % 86400;

  check_source(source);
  check_root(source);
  const std::string prefix = root_prefix("/var/log/roomwell");
  // The file name is cached per day: moving between days must never reuse a stale one.
  for (std::uint64_t now : {recent, next_day - 1, next_day, h, recent}) check_path(source, prefix, now);
  check_line(static_cast<std::uint32_t>(h >> 8), static_cast<std::uint32_t>(h >> 32), static_cast<std::uint8_t>(h),
             tags, message);
  return 0;
}
