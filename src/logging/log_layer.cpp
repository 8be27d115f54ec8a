#include "log_layer.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>

#include "console_text.hpp"
#include "roomwell/common/write_all.hpp"
#include "roomwell/logwriter/logger.hpp"

namespace roomwell::logging::detail {

namespace {

// One lock per console stream, shared by every layer, so lines of different threads never mix.
std::mutex g_stdout_mutex;
std::mutex g_stderr_mutex;

std::uint32_t now_seconds() {
  const std::time_t secs = std::time(nullptr);  // whole seconds, read cheaply through the vDSO
  if (secs < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(secs, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

LogLayer::LogLayer(std::shared_ptr<logwriter::Logger> logger, std::string source_name)
    : LogLayer(std::move(logger), std::move(source_name), STDOUT_FILENO, STDERR_FILENO) {}

LogLayer::LogLayer(std::shared_ptr<logwriter::Logger> logger, std::string source_name, int stdout_fd, int stderr_fd)
    : logger_(std::move(logger)), source_(std::move(source_name)), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

std::uint8_t LogLayer::level_code(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return 0;
    case Level::Info:
      return 10;
    case Level::Warn:
      return 30;
    case Level::Error:
      break;
  }
  return 254;
}

void LogLayer::on_event(const Event& event) const {
  thread_local std::string line;
  line.clear();
  line.push_back('[');
  line.append(level_name(event.level));
  line.append("] ");
  append_console_text(line, event.message);
  line.push_back('\n');
  const bool to_stderr = event.level >= Level::Warn;
  {
    std::lock_guard lock(to_stderr ? g_stderr_mutex : g_stdout_mutex);
    // A closed or full stream or a broken pipe just ends the attempt.
    (void)write_all(to_stderr ? stderr_fd_ : stdout_fd_, line);
  }
  if (line.capacity() > 64 * 1024) line = std::string();
  if (!logger_) return;
  logwriter::LogRecord record;
  record.source = source_;
  // The file takes the console's replacements too: a homeserver's escape sequence must not reach
  // whoever reads the file on a terminal. Cut rather than refused, so that a long message still
  // reaches the file.
  std::string file_text;
  file_text.reserve(event.message.size());
  append_console_text(file_text, event.message);
  record.message = fit_message(file_text, logwriter::Logger::kMaxMessageSize);
  record.origin = 0;
  record.timestamp = now_seconds();
  record.level = level_code(event.level);
  (void)logger_->log(std::move(record));
}

}  // namespace roomwell::logging::detail
