#pragma once
// File log writer: any thread hands a LogRecord to a Logger, which checks it, rate-limits it per
// source, formats one line and passes it through a bounded queue to the writer thread
// "tavro-logger". Only that thread touches log files: one file per source and UTC day,
// <root>/<part>/<part>/MM-DD.log, buffered, size-rotated to .1 ... .N.
// The library knows nothing of the service; the service passes LoggerConfig::service(root).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "roomwell/common/result.hpp"

namespace roomwell::logwriter {

enum class OverflowPolicy { Drop, Block };

// Whole seconds since the Unix epoch (0 before it). Called from every logging thread at once,
// so it must be thread-safe.
using WallClock = std::function<std::uint64_t()>;

struct LoggerConfig {
  std::filesystem::path root;
  std::optional<std::uint32_t> rate_limit = 100;  // records per second per source; nullopt: off
  std::size_t queue_capacity = 100000;            // messages
  std::chrono::milliseconds flush_interval{100};  // idle time before open files are flushed (at least 1 ms)
  std::size_t write_buffer_size = 262144;         // bytes per open file
  std::size_t max_open_files = 128;  // at least 1
  std::uint64_t max_file_size = 268435456;  // rotation threshold in bytes
  std::uint32_t rotated_files_kept = 8;
  std::size_t max_tracked_sources = 4096;
  std::uint32_t burst = 200;               // bucket size
  std::uint32_t violation_threshold = 3;   // seconds of empty bucket before a block
  std::uint32_t block_duration = 30;       // seconds
  bool sync_on_close = false;
  OverflowPolicy overflow = OverflowPolicy::Drop;
  // Source of "now" for the rate limiter, the file date and records without a timestamp.
  // Empty: the system clock. Tests inject their own.
  WallClock clock;

  // The values the service runs with, for log files below `root`.
  static LoggerConfig service(std::filesystem::path root);
};

struct LogRecord {
  std::string source;  // one to three non-empty parts separated by '.', e.g. "roomwell.server"
  std::vector<std::string> tags;
  std::string message;          // at most Logger::kMaxMessageSize bytes
  std::uint32_t origin = 0;     // written unchanged
  std::uint32_t timestamp = 0;  // seconds since the epoch; 0: the time of the log call
  std::uint8_t level = 0;       // level code: 0, 10, 30 or 254 in the service
};

class LogError {
 public:
  struct InvalidSrc {
    std::string src;
  };
  struct SrcTooDeep {
    std::string src;
    std::size_t parts = 0;
  };
  struct Io {
    std::error_code error;
  };
  // The writer is gone. `reason` says why when it stopped on a failure of its own.
  struct ChannelClosed {
    std::string reason;
  };
  struct AlreadyShutdown {};
  struct MessageTooLarge {
    std::size_t len = 0;
    std::size_t limit = 0;
  };
  struct RateLimited {
    std::string src;
    std::uint32_t retry_after_secs = 0;
  };
  using Variant = std::variant<InvalidSrc, SrcTooDeep, Io, ChannelClosed, AlreadyShutdown, MessageTooLarge, RateLimited>;

  LogError() = default;
  template <typename T>
  LogError(T v) : v_(std::move(v)) {}  // NOLINT: implicit from each variant on purpose

  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }

  // "invalid log src 'a..b'", "logger already shut down", ...
  std::string display() const;
  // Variant name and fields by name: SrcTooDeep { src: "a.b.c.d", parts: 4 }.
  std::string debug() const;

 private:
  Variant v_;
};

// Cumulative since create(); each refused or dropped record adds one to exactly one counter.
struct LoggerStats {
  std::uint64_t refused = 0;       // shut down, bad source, channel closed, full queue (other levels)
  std::uint64_t too_large = 0;     // message over kMaxMessageSize
  std::uint64_t rate_limited = 0;  // rejected by the rate limiter
  std::uint64_t full_low = 0;      // full queue under the drop policy, level code 0
  std::uint64_t full_info = 0;     // full queue under the drop policy, level code 10
};

namespace detail {
class MessageQueue;
class RateLimiter;
}  // namespace detail

class Logger {
 public:
  static constexpr std::size_t kMaxMessageSize = 2048;

  // Starts the writer thread. Touches no file; fails only with Io when the thread cannot start.
  static Result<std::shared_ptr<Logger>, LogError> create(LoggerConfig config);

  // Runs shutdown(): the handle's last holder waits for everything queued to be written.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Thread-safe, never touches the file system. Under the drop policy it never waits: a record
  // that finds the queue full is dropped, counted, and the call still succeeds. Under the block
  // policy it waits for queue space.
  Result<void, LogError> log(LogRecord record);

  // Asks the writer thread to flush every open file; returns at once.
  void flush();

  // Stops accepting records, waits until the writer thread has written and flushed everything
  // queued before, and joins it. Later calls return at once.
  void shutdown();

  LoggerStats stats() const;

 private:
  explicit Logger(LoggerConfig config);
  std::uint64_t now() const;
  void count_full(std::uint8_t level);

  struct Counters;
  struct ThreadSlot;

  LoggerConfig config_;
  std::string root_;  // `root` as text, duplicate and trailing slashes removed
  std::unique_ptr<detail::RateLimiter> limiter_;
  std::shared_ptr<detail::MessageQueue> queue_;
  std::unique_ptr<Counters> counters_;
  std::unique_ptr<ThreadSlot> thread_;
};

}  // namespace roomwell::logwriter
