#pragma once
// Structured log events of the service: level, target (module path) and message, plus optional
// fields. Events pass the level filter, then the installed layer writes the console line and
// hands a record to the file logger. Callable from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roomwell::logging {

enum class Level : unsigned char { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Module-path targets used by the service's own code.
namespace targets {
inline constexpr std::string_view kServer = "tavro_roomwell_server";
inline constexpr std::string_view kProfile = "tavro_roomwell_server::profile";
inline constexpr std::string_view kRpcHandler = "tavro_roomwell_server::rpc_handler";
}  // namespace targets

// A named field of an event. Fields reach observers (tests) only; the console line and the file
// line carry the message alone.
struct Field {
  std::string name;
  std::string value;  // already in display or debug form
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>* fields;  // never null
};

// True when the installed filter lets an event of this level and target through. Before a
// pipeline is installed nothing is enabled. Check it before building an expensive message.
bool enabled(Level level, std::string_view target);

// Emits one event if the filter lets it through.
void emit(Level level, std::string_view target, std::string_view message);
void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void trace(std::string_view target, std::string_view message) { emit(Level::Trace, target, message); }
inline void debug(std::string_view target, std::string_view message) { emit(Level::Debug, target, message); }
inline void info(std::string_view target, std::string_view message) { emit(Level::Info, target, message); }
inline void warn(std::string_view target, std::string_view message) { emit(Level::Warn, target, message); }
inline void error(std::string_view target, std::string_view message) { emit(Level::Error, target, message); }

}  // namespace roomwell::logging
