#include "admin_support.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "table.hpp"

namespace roomwell::cli {

using json = nlohmann::json;

namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 2;

// Digits only, as a non-negative number that fits, or none.
std::optional<std::int64_t> digits(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool two_digits(const std::string& t, std::size_t at, int& out) {
  if (at + 2 > t.size() || t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return false;
  out = (t[at] - '0') * 10 + (t[at + 1] - '0');
  return true;
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> parse_duration_ms(const std::string& text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  std::int64_t scale = 0;
  switch (unit) {
    case 's': scale = 1000; break;
    case 'm': scale = 60 * 1000; break;
    case 'h': scale = 3600 * 1000; break;
    case 'd': scale = 86400 * 1000LL; break;
    case 'w': scale = 7 * 86400 * 1000LL; break;
    default: return std::nullopt;
  }
  auto n = digits(text.substr(0, text.size() - 1));
  if (!n || *n == 0 || *n > kMaxMs / scale) return std::nullopt;
  return *n * scale;
}

std::optional<std::int64_t> parse_rfc3339_ms(const std::string& t) {
  // YYYY-MM-DD[(T|t| )HH:MM:SS[.fff...](Z|z|±HH:MM)]
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto year = digits(t.substr(0, 4));
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!year || !two_digits(t, 5, month) || !two_digits(t, 8, day)) return std::nullopt;
  std::int64_t millis = 0;
  long offset_seconds = 0;
  if (t.size() > 10) {
    if ((t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t.size() < 20) return std::nullopt;
    if (!two_digits(t, 11, hour) || t[13] != ':' || !two_digits(t, 14, minute) || t[16] != ':' ||
        !two_digits(t, 17, second)) {
      return std::nullopt;
    }
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
      ++at;
      int places = 0;
      const std::size_t start = at;
      while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
        if (places < 3) millis = millis * 10 + (t[at] - '0');
        ++places;
        ++at;
      }
      if (at == start) return std::nullopt;
      for (; places < 3; ++places) millis *= 10;
    }
    if (at >= t.size()) return std::nullopt;
    if (t[at] == 'Z' || t[at] == 'z') {
      if (at + 1 != t.size()) return std::nullopt;
    } else if (t[at] == '+' || t[at] == '-') {
      int oh = 0, om = 0;
      if (at + 6 != t.size() || !two_digits(t, at + 1, oh) || t[at + 3] != ':' || !two_digits(t, at + 4, om) ||
          oh > 23 || om > 59) {
        return std::nullopt;
      }
      offset_seconds = (oh * 3600L + om * 60L) * (t[at] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const UtcTime utc = utc_time(static_cast<int>(*year), month, day, hour, minute, second);
  if (utc.day != day) return std::nullopt;  // 31 April and the like roll over
  return (utc.seconds - offset_seconds) * 1000 + millis;
}

std::optional<std::int64_t> parse_time_before_now(const std::string& text) {
  if (auto d = parse_duration_ms(text)) return now_ms() - *d;
  return parse_rfc3339_ms(text);
}

std::optional<std::int64_t> parse_time_from_now(const std::string& text) {
  if (auto d = parse_duration_ms(text)) return now_ms() + *d;
  return parse_rfc3339_ms(text);
}

std::optional<std::int64_t> parse_size(const std::string& text) {
  std::string t = text;
  std::int64_t scale = 1;
  auto strip = [&t](const char* suffix) {
    const std::string s(suffix);
    if (t.size() > s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0) {
      t.resize(t.size() - s.size());
      return true;
    }
    return false;
  };
  if (!strip("iB") && !strip("B")) {
    // a bare number or a bare unit letter
  }
  if (!t.empty()) {
    switch (t.back()) {
      case 'K': case 'k': scale = 1LL << 10; break;
      case 'M': scale = 1LL << 20; break;
      case 'G': scale = 1LL << 30; break;
      case 'T': scale = 1LL << 40; break;
      default: break;
    }
    if (scale != 1) t.pop_back();
  }
  auto n = digits(t);
  if (!n || *n > std::numeric_limits<std::int64_t>::max() / scale) return std::nullopt;
  return *n * scale;
}

std::string size_text(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u >= 2 ? "%.2f %s" : "%.1f %s", v, units[u]);
  return text;
}

std::string time_cell(const json& value) {
  if (!value.is_number_integer()) return "-";
  return local_time(value.get<std::int64_t>());
}

int print_dry_run(Context& ctx, const CallOutcome& outcome) {
  if (!outcome.ok()) return ctx.fail(outcome);
  if (ctx.options.json) {
    ctx.print_json(outcome.value);
    return kExitOk;
  }
  const json& v = outcome.value;
  std::string text = "Dry run (nothing was changed): would " +
                     cell_text(v.contains("would") && v["would"].is_string() ? v["would"].get<std::string>() : "?") +
                     ".\n";
  if (v.contains("details") && v["details"].is_object()) {
    for (const auto& [key, value] : v["details"].items()) {
      const std::string shown = value.is_string() ? value.get<std::string>()
                                : value.is_null() ? "-"
                                : value.is_boolean() ? yes_no(value.get<bool>())
                                                    : value.dump(-1, ' ', false, json::error_handler_t::replace);
      text += "  " + cell_text(key) + ": " + cell_text(shown) + "\n";
    }
  }
  ctx.print(text);
  return kExitOk;
}

int bad_time(Context& ctx, const std::string& option, const std::string& text) {
  return ctx.error(option + " " + cell_text(text) +
                       ": not a time; give RFC 3339 (2026-01-01T00:00:00Z) or a duration such as 90d, 12h, 30m",
                   kExitUsage);
}

int bad_size(Context& ctx, const std::string& option, const std::string& text) {
  return ctx.error(option + " " + cell_text(text) + ": not a size; give bytes or a number with K, M, G or T (10M)",
                   kExitUsage);
}

}  // namespace roomwell::cli
