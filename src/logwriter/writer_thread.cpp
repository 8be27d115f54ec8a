/*
 * Runs the logger's writer thread: it takes batches from the queue, appends each line to its file
 * and flushes after an interval without messages. The loop ends when the queue reports closed or a
 * batch carries a shutdown reply; both endings go through the same final flush and optional sync.
 * An exception ends the loop too, and the tail then marks the queue dead and releases a waiting
 * shutdown caller.
 */
#include "writer_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "roomwell/common/os_error.hpp"
#include "roomwell/common/write_all.hpp"

namespace roomwell::logwriter::detail {

namespace {

// One write(2) per line; a failure to report must not stop the writer.
void report(std::string_view prefix, const std::error_code& ec) {
  std::string line(prefix);
  line.append(os_error_text(ec));
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}

void finish(FileWriter& files, const WriterSettings& settings) {
  files.flush_all();
  if (settings.sync_on_close) {
    files.flush_all();
    files.sync_all();
  }
}

}  // namespace

void run_writer(MessageQueue& queue, const WriterSettings& settings) noexcept {
  std::promise<void>* reply = nullptr;
  try {
    FileWriter files(settings);
    Batch batch;
    // At least 1 ms, since a zero interval would make each deadline expire at once and turn the
    // idle loop into a busy one.
    const auto interval = std::max(settings.flush_interval, std::chrono::milliseconds(1));
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + interval;
      const MessageQueue::Take got = queue.take(batch, deadline);
      if (got == MessageQueue::Take::Idle) {
        files.flush_all();
        continue;
      }
      if (got == MessageQueue::Take::Closed) {
        finish(files, settings);
        files.close_all();
        return;
      }
      reply = batch.shutdown_reply;
      // Once shutdown has been asked for, what is left in the queue is being drained.
      const char* prefix = reply != nullptr ? "tavro-logger: write failed during drain: " : "tavro-logger: write failed: ";
      batch.for_each([&](const WriterMessage& m) {
        if (const auto* w = std::get_if<WriteMessage>(&m)) {
          if (std::error_code ec = files.append(w->path, w->line)) report(prefix, ec);
        } else if (std::holds_alternative<FlushMessage>(m)) {
          files.flush_all();
        }
      });
      if (reply != nullptr) {
        finish(files, settings);
        std::promise<void>* r = reply;
        // Cleared before fulfilling, so that a later exception cannot make the tail set the same
        // promise twice.
        reply = nullptr;
        r->set_value();
        files.close_all();
        queue.mark_dead();
        return;
      }
    }
  } catch (...) {
    // Out of memory or a broken invariant: stop, but never leave anybody waiting.
  }
  queue.mark_dead();
  if (reply != nullptr) {
    try {
      reply->set_value();
    } catch (...) {
    }
  }
}

std::thread start_writer(std::shared_ptr<MessageQueue> queue, WriterSettings settings) {
  // The closure owns a queue reference and a settings copy, so neither depends on the caller's
  // lifetime.
  return std::thread([queue = std::move(queue), settings] {
    pthread_setname_np(pthread_self(), "tavro-logger");
    run_writer(*queue, settings);
  });
}

}  // namespace roomwell::logwriter::detail
