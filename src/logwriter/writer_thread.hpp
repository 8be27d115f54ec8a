#pragma once
// Body of the writer thread "tavro-logger": the only code that touches log files.

#include "file_writer.hpp"
#include "message_queue.hpp"

#include <memory>
#include <thread>

namespace roomwell::logwriter::detail {

// Handles messages from `queue` until shutdown has been handled or the sending side is closed.
// Reports each failed write as one line on standard error ("tavro-logger: write failed: ...",
// or "... write failed during drain: ..." once shutdown has begun). Never throws; if it fails
// itself it prints "tavro-logger: writer stopped: <reason>" once and marks the queue dead with
// that reason, so that producers are refused and shutdown does not wait for it.
void run_writer(MessageQueue& queue, const WriterSettings& settings) noexcept;

// Starts and names the thread. Throws std::system_error when the thread cannot be started.
std::thread start_writer(std::shared_ptr<MessageQueue> queue, WriterSettings settings);

}  // namespace roomwell::logwriter::detail
