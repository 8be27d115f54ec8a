// Temporary stand-in until the pipeline lands: INFO and above of the service's targets to the console.
#include "roomwell/logging/log.hpp"

#include <cstdio>

namespace roomwell::logging {

std::string_view level_name(Level level) {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return kNames[static_cast<int>(level)];
}

bool enabled(Level level, std::string_view target) {
  return level >= Level::Info && target.starts_with("tavro_roomwell_server");
}

void emit(Level level, std::string_view target, std::string_view message) {
  static const std::vector<Field> kNone;
  emit(level, target, message, kNone);
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>&) {
  if (!enabled(level, target)) return;
  std::string line = "[" + std::string(level_name(level)) + "] " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), level >= Level::Warn ? stderr : stdout);
  std::fflush(level >= Level::Warn ? stderr : stdout);
}

}  // namespace roomwell::logging
