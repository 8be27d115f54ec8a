/*
 * Turns comma-separated level directives into an ordered list and decides from it whether an event
 * passes. Parsing splits the text, converts each piece on its own and stores the good ones, so one
 * bad piece does not lose the rest. Each insertion restores two things the check relies on:
 * longest target first, and the lowest threshold present.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "roomwell/common/utf8.hpp"
#include "roomwell/common/write_all.hpp"
#include "roomwell/logging/pipeline.hpp"

namespace roomwell::logging {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Threshold> parse_threshold(std::string_view text) {
  static constexpr std::pair<std::string_view, Threshold> kNames[] = {
      {"trace", Threshold::Trace}, {"debug", Threshold::Debug}, {"info", Threshold::Info},
      {"warn", Threshold::Warn},   {"error", Threshold::Error}, {"off", Threshold::Off},
  };
  for (const auto& [name, value] : kNames) {
    if (name.size() != text.size()) continue;
    // Only the input is folded, since the table is lower case; the size test above keeps
    // std::equal from reading past the input.
    const bool same = std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
      return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
    if (same) return value;
  }
  return std::nullopt;
}

bool matches(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  // The remainder must start a new path segment: "a" matches "a::b" but not "ab".
  return rest.empty() || rest.starts_with("::");
}

constexpr std::string_view kLevels = "trace, debug, info, warn, error or off";

}  // namespace

std::optional<Directive> Filter::parse_directive(std::string_view piece, std::string* reason) {
  auto fail = [&](std::string why) -> std::optional<Directive> {
    if (reason != nullptr) *reason = std::move(why);
    return std::nullopt;
  };
  piece = trim(piece);
  // Splits at the first '=', so "a=b=info" yields the level text "b=info" and is refused.
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    const auto level = parse_threshold(piece);
    if (!level) return fail("not a level (expected " + std::string(kLevels) + ", or target=level)");
    return Directive{std::string(), *level};
  }
  const std::string_view target = trim(piece.substr(0, eq));
  const std::string_view level_text = trim(piece.substr(eq + 1));
  if (target.empty()) return fail("missing target before '='");
  if (target.find_first_of(" \t[]{}\"=") != std::string_view::npos) {
    return fail("invalid target '" + std::string(target) + "'");
  }
  const auto level = parse_threshold(level_text);
  if (!level) return fail("invalid level '" + std::string(level_text) + "' (expected " + std::string(kLevels) + ")");
  return Directive{std::string(target), *level};
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* notices) {
  Filter f;
  std::size_t start = 0;
  // With <=, a trailing comma yields one last empty piece, which is skipped; the final piece moves
  // start to size + 1 and ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (trim(piece).empty()) continue;
    std::string reason;
    auto d = parse_directive(piece, &reason);
    if (d) {
      f.add_directive(std::move(*d));
    } else if (notices != nullptr) {
      notices->push_back("ignoring log directive '" + std::string(trim(piece)) + "': " + reason);
    }
  }
  return f;
}

Filter Filter::from_env() {
  const char* raw = std::getenv(std::string(kFilterVariable).c_str());
  std::string_view text = raw != nullptr ? std::string_view(raw) : std::string_view();
  if (!valid_utf8(text)) text = {};
  std::vector<std::string> notices;
  Filter f = parse(text, &notices);
  for (const auto& n : notices) {
    const std::string line = n + "\n";
    (void)write_all(STDERR_FILENO, line);
  }
  // Added last, so it replaces a directive from the variable for this exact target; one for a
  // longer target below it still wins.
  f.add_directive({std::string(kServiceTarget), Threshold::Info});
  return f;
}

void Filter::add_directive(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    *same = std::move(directive);
  } else {
    directives_.push_back(std::move(directive));
  }
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Recomputed from scratch because a replacement can raise a threshold: if debug (1) becomes
  // error (4), the old minimum would be stale.
  most_verbose_ = Threshold::Off;
  for (const auto& d : directives_) most_verbose_ = std::min(most_verbose_, d.threshold);
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Level and Threshold share the numbers 0 to 4, so they compare directly; Off is 5, above Error,
  // and refuses every level.
  const auto lv = static_cast<unsigned char>(level);
  // Most events are below every directive (DEBUG with the default filter): no scan for them.
  if (lv < static_cast<unsigned char>(most_verbose_)) return false;
  // The first match decides even when it refuses: with "a=off,info", an error from "a" tests 4 >=
  // 5 and is dropped, although the bare level would pass it.
  for (const auto& d : directives_) {
    if (matches(d.target, target)) return lv >= static_cast<unsigned char>(d.threshold);
  }
  return false;
}

}  // namespace roomwell::logging
