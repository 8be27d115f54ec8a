#pragma once
// Building a record's file path and line on the caller's thread. Everything here appends to a
// caller-owned buffer so the hot path allocates nothing once the buffers have grown.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace roomwell::logwriter::detail {

inline constexpr std::size_t kMaxSourceParts = 3;

enum class SourceCheck { Ok, Invalid, TooDeep };

struct SourceParts {
  std::string_view part[kMaxSourceParts];
  std::size_t count = 0;  // every part, also beyond kMaxSourceParts
};

// Splits at every '.'. Any empty part or a part with '/' or '\' makes the name Invalid; that is
// checked over all parts before the count, so "a..b.c.d" is Invalid, "a.b.c.d" TooDeep.
SourceCheck split_source(std::string_view source, SourceParts& out);

struct MonthDay {
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
// Calendar date in UTC of `secs` seconds since the epoch.
MonthDay utc_month_day(std::uint64_t secs);

// The root as text ready to be followed by a part: duplicate slashes collapsed and a trailing
// slash added ("" stays "" so the path stays relative, "/" stays "/").
std::string root_prefix(const std::filesystem::path& root);

// <prefix><part>/<part>/MM-DD.log
void append_path(std::string& out, std::string_view prefix, const SourceParts& parts, std::uint64_t now_secs);

// timestamp TAB origin TAB level TAB tags TAB message LF
void append_line(std::string& out, std::uint64_t timestamp, std::uint32_t origin, std::uint8_t level,
                 const std::vector<std::string>& tags, std::string_view message);

// The tag with every Unicode White_Space character and every ',' removed. Bytes that are not
// valid UTF-8 are kept as they are.
void append_clean_tag(std::string& out, std::string_view tag);

// Tab becomes one blank; CR LF, a lone CR and a lone LF each become "[BR]".
void append_escaped_message(std::string& out, std::string_view message);

}  // namespace roomwell::logwriter::detail
