#pragma once
// Times as the trail writes them: RFC 3339 in UTC with milliseconds, fixed width
// ("2026-12-21T08:52:20.123Z"), so that records compare by text in time order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roomwell::audit {

// Milliseconds since the Unix epoch, now.
std::int64_t now_millis();

// The fixed-width UTC form of `millis`.
std::string format_time(std::int64_t millis);

// Any RFC 3339 date-time ("2026-12-21T09:00:00Z", "2026-12-21 10:00:00.5+01:00"; 'T' or a blank,
// any case), as milliseconds since the epoch; none when the text is not one.
std::optional<std::int64_t> parse_time(std::string_view text);

}  // namespace roomwell::audit
