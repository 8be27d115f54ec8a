#pragma once
// The process-wide log pipeline: a directive filter, then LogLayer, which writes the console line
// and hands a record to the file logger. Installed once at start-up; lives until the process ends.

#include <cstdint>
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

// Writes "[" LEVEL "] " message "\n" as one write(2) under the stream's lock (TRACE, DEBUG,
// INFO to standard output, WARN and ERROR to standard error; failures ignored), then passes a
// LogRecord to the logger (if any) and ignores its result. On the console the message is always
// one line: line breaks become "[BR]", a tab and every other control character a blank. A
// message over the logger's size limit reaches it cut at a character boundary and ending in
// " [truncated]". Fields are not used. Thread-safe.
class LogLayer {
 public:
  LogLayer(std::shared_ptr<logwriter::Logger> logger, std::string source_name);
  // The same with other console descriptors (tests).
  LogLayer(std::shared_ptr<logwriter::Logger> logger, std::string source_name, int stdout_fd, int stderr_fd);

  void on_event(const Event& event) const;

  // TRACE and DEBUG 0, INFO 10, WARN 30, ERROR 254.
  static std::uint8_t level_code(Level level);

 private:
  std::shared_ptr<logwriter::Logger> logger_;
  std::string source_;
  int stdout_fd_;
  int stderr_fd_;
};

// Installs `filter` and a LogLayer over `logger` (may be null: console only) as the process-wide
// sink; they are never released, so the logger's writer thread lives as long as the process.
// Returns false, installing nothing, when a pipeline is already installed.
bool install_pipeline(Filter filter, std::shared_ptr<logwriter::Logger> logger, std::string source_name);

}  // namespace roomwell::logging
