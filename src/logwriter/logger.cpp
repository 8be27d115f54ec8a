/*
 * Turns each log call into a file path and a formatted line and hands both to one writer thread
 * through a shared queue. The checks and the formatting run on the caller's thread: shutdown flag,
 * message size, rate limit, source, then the push. Refused and dropped records are tallied in
 * atomic counters that stats reads. create starts the writer; shutdown, which the destructor also
 * calls, closes the queue, waits for the writer's answer and joins the thread.
 */
#include "roomwell/logwriter/logger.hpp"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "line_format.hpp"
#include "message_queue.hpp"
#include "rate_limiter.hpp"
#include "roomwell/common/os_error.hpp"
#include "writer_thread.hpp"

namespace roomwell::logwriter {

using detail::MessageQueue;

struct Logger::Counters {
  // Goes from false to true once, in shutdown, and is not reset; log reads it to refuse early.
  std::atomic<bool> shut_down{false};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> too_large{0};
  std::atomic<std::uint64_t> rate_limited{0};
  std::atomic<std::uint64_t> full_low{0};
  std::atomic<std::uint64_t> full_info{0};
};

// The mutex covers the handle while shutdown moves it out. create sets the handle without it, as
// no other thread can see the logger yet.
struct Logger::ThreadSlot {
  std::mutex mutex;
  std::thread thread;
};

LoggerConfig LoggerConfig::service(std::filesystem::path root) {
  LoggerConfig c;
  c.root = std::move(root);
  return c;
}

namespace {

// Relaxed order is enough because the counters are plain tallies and no other data is published
// through them.
void bump(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// Per-thread buffers for the path and the line: after the first records they have grown to
// size and the caller's thread allocates nothing more.
struct Scratch {
  std::string path;
  std::string line;
};
constexpr std::size_t kScratchKeep = 64 * 1024;

}  // namespace

// root_ and queue_ are built from config_, not from the moved-from parameter, so the class must
// declare config_ before them.
Logger::Logger(LoggerConfig config)
    : config_(std::move(config)),
      root_(detail::root_prefix(config_.root)),
      queue_(std::make_shared<MessageQueue>(config_.queue_capacity)),
      counters_(std::make_unique<Counters>()),
      thread_(std::make_unique<ThreadSlot>()) {
  if (config_.rate_limit) {
    limiter_ = std::make_unique<detail::RateLimiter>(detail::RateLimiterSettings{
        *config_.rate_limit, config_.burst, config_.violation_threshold, config_.block_duration,
        config_.max_tracked_sources});
  }
}

Result<std::shared_ptr<Logger>, LogError> Logger::create(LoggerConfig config) {
  std::shared_ptr<Logger> logger(new Logger(std::move(config)));
  const LoggerConfig& c = logger->config_;
  const detail::WriterSettings settings{c.flush_interval,    c.write_buffer_size,  c.max_open_files,
                                        c.max_file_size,     c.rotated_files_kept, c.sync_on_close};
  try {
    logger->thread_->thread = detail::start_writer(logger->queue_, settings);
  } catch (const std::system_error& e) {
    // No writer exists to answer a shutdown request. Marking the queue dead makes request_shutdown
    // return false, so the destructor that runs on this return does not wait forever.
    logger->queue_->mark_dead();
    return LogError(LogError::Io{e.code()});
  }
  return logger;
}

Logger::~Logger() { shutdown(); }

std::uint64_t Logger::now() const {
  if (config_.clock) return config_.clock();
  // Whole seconds are all that is needed: time() reads the kernel's seconds counter through the
  // vDSO, several times cheaper than a full clock read on every log call.
  const std::time_t secs = std::time(nullptr);
  // time() reports failure as -1, which would turn into a huge unsigned value without this check.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Levels 0 and 10 have counters of their own; a dropped record of another level, say 20, is added
// to refused.
void Logger::count_full(std::uint8_t level) {
  if (level == 0) {
    bump(counters_->full_low);
  } else if (level == 10) {
    bump(counters_->full_info);
  } else {
    bump(counters_->refused);
  }
}

Result<void, LogError> Logger::log(LogRecord record) {
  if (counters_->shut_down.load(std::memory_order_acquire)) {
    bump(counters_->refused);
    return LogError(LogError::AlreadyShutdown{});
  }
  if (record.message.size() > kMaxMessageSize) {
    bump(counters_->too_large);
    return LogError(LogError::MessageTooLarge{record.message.size(), kMaxMessageSize});
  }
  // One clock reading serves the rate limiter, the path and the default timestamp, so they agree
  // within a call.
  const std::uint64_t now = this->now();
  if (limiter_) {
    // Runs before the source is parsed, so a record with an invalid source uses up a token too.
    const auto d = limiter_->check(record.source, now);
    if (!d.accepted) {
      bump(counters_->rate_limited);
      return LogError(LogError::RateLimited{std::move(record.source), d.retry_after_secs});
    }
  }
  detail::SourceParts parts;
  switch (detail::split_source(record.source, parts)) {
    case detail::SourceCheck::Ok:
      break;
    case detail::SourceCheck::Invalid:
      bump(counters_->refused);
      return LogError(LogError::InvalidSrc{std::move(record.source)});
    case detail::SourceCheck::TooDeep:
      bump(counters_->refused);
      return LogError(LogError::SrcTooDeep{std::move(record.source), parts.count});
  }

  thread_local Scratch scratch;
  scratch.path.clear();
  scratch.line.clear();
  // The path follows the clock reading even if the record brings its own timestamp; that timestamp
  // affects the line alone.
  detail::append_path(scratch.path, root_, parts, now);
  detail::append_line(scratch.line, record.timestamp != 0 ? record.timestamp : now, record.origin, record.level,
                      record.tags, record.message);
  // The queue copies the bytes into a chunk before it returns, so the scratch strings can be
  // reused by the next call.
  const auto pushed = queue_->push_write(scratch.path, scratch.line, config_.overflow == OverflowPolicy::Block);
  if (scratch.line.capacity() > kScratchKeep) scratch.line = std::string();
  switch (pushed) {
    case MessageQueue::Push::Ok:
      return {};
    case MessageQueue::Push::Full:
      // The caller still gets success for a dropped record; only the counter shows it. This can
      // happen under Block too, when the queue cannot allocate a chunk.
      count_full(record.level);
      return {};
    case MessageQueue::Push::Closed:
      break;
  }
  // Reached when shutdown began after the check at the top, or when the writer has ended.
  bump(counters_->refused);
  return LogError(LogError::ChannelClosed{queue_->stop_reason()});
}

// Queues a request and returns without waiting for it to be carried out. It does not block for
// space, so a full queue drops the request.
void Logger::flush() { (void)queue_->push_flush(); }

void Logger::shutdown() {
  bool expected = false;
  // Only the first caller goes on. A concurrent second call returns at once, possibly before the
  // writer has finished.
  if (!counters_->shut_down.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  std::promise<void> reply;
  std::future<void> done = reply.get_future();
  // The queue keeps a bare pointer to reply on this stack frame, so the frame must outlive the
  // answer. On false nobody will answer, and waiting would hang.
  if (queue_->request_shutdown(&reply)) done.wait();
  std::thread t;
  {
    std::lock_guard lock(thread_->mutex);
    t = std::move(thread_->thread);
  }
  // Joined outside the mutex; not joinable if the writer failed to start.
  if (t.joinable()) t.join();
}

// The counters are loaded one by one, so under concurrent logging the result is not a snapshot of
// a single moment.
LoggerStats Logger::stats() const {
  const Counters& c = *counters_;
  return {c.refused.load(std::memory_order_relaxed), c.too_large.load(std::memory_order_relaxed),
          c.rate_limited.load(std::memory_order_relaxed), c.full_low.load(std::memory_order_relaxed),
          c.full_info.load(std::memory_order_relaxed)};
}

}  // namespace roomwell::logwriter
