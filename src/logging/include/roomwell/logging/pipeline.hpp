#pragma once
// The process-wide log pipeline: a directive filter, then the layer that writes the console line
// and hands a record to the file logger. Installed once at start-up; lives until the process ends.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roomwell/logging/log.hpp"

namespace roomwell::logwriter {
class Logger;
}

namespace roomwell::logging {

// Name of the environment variable that holds the filter directives.
inline constexpr std::string_view kFilterVariable = "TAVRO_LOG";
// Added on top of the variable's directives, so the service's own target stays at INFO.
inline constexpr std::string_view kServiceTarget = "tavro_roomwell_server";

// The least severe level a directive lets through; Off lets nothing through.
enum class Threshold : unsigned char { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Directive {
  std::string target;  // a module path such as "tavro_roomwell_server::rpc_handler"; empty: every target
  Threshold threshold = Threshold::Off;
};

// Directives: comma-separated "target=level" or a bare level; levels trace, debug, info, warn,
// error, off in any case. A directive's target matches that target and every "::" module below
// it; the matching directive with the longest target decides; a bare level matches every
// target; an event no directive matches is not enabled. Immutable once built, so it may be read
// from any thread.
class Filter {
 public:
  Filter() = default;

  // Pieces that do not parse are skipped; for each a notice naming the piece and the reason is
  // appended to `notices` (may be null). Empty pieces are skipped silently.
  static Filter parse(std::string_view text, std::vector<std::string>* notices);

  // The variable TAVRO_LOG (unset or not UTF-8: empty), each notice written to standard error,
  // then "tavro_roomwell_server=info" added on top.
  static Filter from_env();

  // One piece; nullopt with the reason when it does not parse.
  static std::optional<Directive> parse_directive(std::string_view piece, std::string* reason);

  // A directive for exactly the same target replaces the earlier one.
  void add_directive(Directive directive);

  bool enabled(Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
  Threshold most_verbose_ = Threshold::Off;
};

// Installs `filter` and, behind it, the console and file output over `logger` (may be null:
// console only) as the process-wide sink. Each event makes one console line "[LEVEL] message"
// (TRACE, DEBUG and INFO on standard output, WARN and ERROR on standard error), always one line:
// line breaks become "[BR]", a tab and every other control character a blank. The logger gets a
// record with source `source_name` and the level codes 0 (TRACE, DEBUG), 10, 30 and 254; a
// message over its size limit is cut at a character boundary and ends in " [truncated]".
// Neither is ever released, so the logger's writer thread lives as long as the process. Returns
// false, installing nothing, when a pipeline is already installed.
bool install_pipeline(Filter filter, std::shared_ptr<logwriter::Logger> logger, std::string source_name);

}  // namespace roomwell::logging
