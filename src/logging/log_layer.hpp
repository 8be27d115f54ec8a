#pragma once
// The pipeline's sink: the console line and the record for the file logger.

#include <cstdint>
#include <memory>
#include <string>

#include "dispatch.hpp"

namespace roomwell::logwriter {
class Logger;
}

namespace roomwell::logging::detail {

// Writes "[" LEVEL "] " message "\n" as one write(2) under the stream's lock (TRACE, DEBUG,
// INFO to standard output, WARN and ERROR to standard error; failures ignored), then passes a
// LogRecord to the logger (if any) and ignores its result. On the console and in the file the
// message is always one line without control characters (append_console_text). A message over the logger's size limit reaches it cut at a
// character boundary and ending in " [truncated]". Fields are not used. Thread-safe.
class LogLayer final : public Sink {
 public:
  LogLayer(std::shared_ptr<logwriter::Logger> logger, std::string source_name);
  // The same with other console descriptors (tests).
  LogLayer(std::shared_ptr<logwriter::Logger> logger, std::string source_name, int stdout_fd, int stderr_fd);
  ~LogLayer() = default;

  void on_event(const Event& event) const override;

  // TRACE and DEBUG 0, INFO 10, WARN 30, ERROR 254.
  static std::uint8_t level_code(Level level);

 private:
  std::shared_ptr<logwriter::Logger> logger_;
  std::string source_;
  int stdout_fd_;
  int stderr_fd_;
};

}  // namespace roomwell::logging::detail
