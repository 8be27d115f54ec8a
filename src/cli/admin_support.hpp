#pragma once
// What the account, token and media commands share: times given as RFC 3339 or as a duration,
// sizes such as 10M, sizes shown in KiB/MiB/GiB, and a dry run's answer printed for people.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "context.hpp"

namespace roomwell::cli {

// Milliseconds since the epoch now.
std::int64_t now_ms();

// A duration: a positive integer and s, m, h, d or w ("90d"), in milliseconds.
std::optional<std::int64_t> parse_duration_ms(const std::string& text);

// An RFC 3339 time ("2026-01-01T00:00:00Z", "2026-01-01T02:00:00+02:00", fractions allowed), or
// a date alone (midnight UTC), in milliseconds since the epoch.
std::optional<std::int64_t> parse_rfc3339_ms(const std::string& text);

// A time in the past: RFC 3339, or a duration ago ("7d": seven days before now).
std::optional<std::int64_t> parse_time_before_now(const std::string& text);
// A time in the future: RFC 3339, or a duration from now ("7d": in seven days).
std::optional<std::int64_t> parse_time_from_now(const std::string& text);

// Bytes: an integer with an optional K, M, G or T (powers of 1024; "KiB", "MB" and "B" read the
// same way), e.g. "10M" = 10485760.
std::optional<std::int64_t> parse_size(const std::string& text);

// 512 B, 1.5 KiB, 10.0 MiB, 2.25 GiB (two decimals from GiB up, one below).
std::string size_text(std::int64_t bytes);

// Milliseconds as a local time, or "-" for null and anything not an integer.
std::string time_cell(const nlohmann::json& value);

// A dry run's answer: "Dry run: would ..." and then its details, one "  name: value" line each.
int print_dry_run(Context& ctx, const CallOutcome& outcome);

// The usage error for a time or size that does not read.
int bad_time(Context& ctx, const std::string& option, const std::string& text);
int bad_size(Context& ctx, const std::string& option, const std::string& text);

}  // namespace roomwell::cli
