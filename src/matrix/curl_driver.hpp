#pragma once
// Private: the libcurl multi handle on a thread of its own. Callers on any thread hand transfers
// over through a locked queue and curl_multi_wakeup (the only multi call that is safe from
// another thread); the curl thread adds and removes every easy handle, runs curl_multi_poll and
// finishes each transfer there.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "transfer.hpp"

namespace roomwell::matrix {

class CurlDriver {
 public:
  // Starts the thread that runs `body`; may throw std::system_error like std::thread does.
  using ThreadStart = std::function<std::thread(std::function<void()> body)>;

  // Starts the curl thread with `start` (a plain std::thread when empty). When the multi handle
  // or the thread cannot be had, the driver still exists and fails every exchange at once with
  // a Connection error that gives the reason.
  explicit CurlDriver(ThreadStart start = {});
  // Stops the thread and fails every exchange still open.
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // Thread-safe. The transfer is complete apart from its pool's share, which is set here.
  void submit(std::unique_ptr<Transfer> t);
  // Thread-safe. The pool is freed once its last transfer has ended.
  void release(Pool* pool);

  // Why the driver cannot run transfers; empty while it can.
  const std::string& failure() const { return failure_; }

 private:
  // How long the curl thread keeps checking for work before it sleeps. A coroutine that has
  // just been resumed usually sends its next request within a few microseconds, and waking a
  // sleeping thread costs tens of them here; the spin saves that wake-up on both the request and
  // the answer side. Idle, it costs this much CPU once per poll timeout.
  static constexpr std::chrono::microseconds kSpinBeforeSleep{50};

  struct Command {
    std::unique_ptr<Transfer> transfer;  // a transfer to add, or
    Pool* release = nullptr;             // a pool whose HttpClient is gone
  };

  void push(Command c);
  void run();
  void wait_for_work();
  void process(Command& c);
  void drain_done();
  void unref(Pool* pool, bool finished = true);

  CURLM* multi_ = nullptr;
  std::string failure_;  // set in the constructor only
  std::mutex mutex_;
  std::vector<Command> queue_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::atomic<bool> pending_{false};   // a command was queued since the last swap
  std::atomic<bool> spinning_{false};  // the curl thread is checking pending_ without sleeping
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active_;  // curl thread only
  std::thread thread_;
};

}  // namespace roomwell::matrix
