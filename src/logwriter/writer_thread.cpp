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

// Why the writer stopped, held without allocating: the usual reason is that memory ran out.
class StopReason {
 public:
  void set(std::string_view what) noexcept {
    if (what.empty()) what = "unknown exception";
    len_ = 0;
    for (char c : what) {
      if (len_ == sizeof text_) break;
      // One line on standard error whatever the exception says.
      const auto u = static_cast<unsigned char>(c);
      text_[len_++] = u < 0x20 || u == 0x7f ? ' ' : c;
    }
  }
  std::string_view text() const noexcept { return {text_, len_}; }

  // "tavro-logger: writer stopped: <reason>" as one write.
  void report() const noexcept {
    static constexpr std::string_view kPrefix = "tavro-logger: writer stopped: ";
    char line[kPrefix.size() + sizeof text_ + 1];
    kPrefix.copy(line, kPrefix.size());
    text().copy(line + kPrefix.size(), len_);
    line[kPrefix.size() + len_] = '\n';
    (void)write_all(STDERR_FILENO, std::string_view(line, kPrefix.size() + len_ + 1));
  }

 private:
  char text_[200] = {};
  std::size_t len_ = 0;
};

void finish(FileWriter& files, const WriterSettings& settings) {
  files.flush_all();
  if (settings.sync_on_close) {
    files.flush_all();
    files.sync_all();
  }
}

}  // namespace

void run_writer(MessageQueue& queue, const WriterSettings& settings) noexcept {
  // Outside the try: a shutdown request the batch holds is answered however the loop ends.
  Batch batch;
  StopReason reason;
  try {
    FileWriter files(settings);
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
      // Once shutdown has been asked for, what is left in the queue is being drained.
      const char* prefix = batch.shutdown_reply != nullptr ? "tavro-logger: write failed during drain: "
                                                           : "tavro-logger: write failed: ";
      batch.for_each([&](const WriterMessage& m) {
        if (const auto* w = std::get_if<WriteMessage>(&m)) {
          if (std::error_code ec = files.append(w->path, w->line)) report(prefix, ec);
        } else if (std::holds_alternative<FlushMessage>(m)) {
          files.flush_all();
        }
      });
      if (batch.shutdown_reply != nullptr) {
        finish(files, settings);
        std::promise<void>* r = batch.shutdown_reply;
        batch.shutdown_reply = nullptr;
        r->set_value();
        files.close_all();
        queue.mark_dead();
        return;
      }
    }
  } catch (const std::exception& e) {
    reason.set(e.what());
  } catch (...) {
    reason.set("unknown exception");
  }
  // Out of memory or a broken invariant: say so once, refuse everything after, and never leave
  // anybody waiting.
  reason.report();
  queue.mark_dead(reason.text());
  if (batch.shutdown_reply != nullptr) {
    try {
      batch.shutdown_reply->set_value();
    } catch (...) {
    }
  }
}

std::thread start_writer(std::shared_ptr<MessageQueue> queue, WriterSettings settings) {
  return std::thread([queue = std::move(queue), settings] {
    pthread_setname_np(pthread_self(), "tavro-logger");
    run_writer(*queue, settings);
  });
}

}  // namespace roomwell::logwriter::detail
