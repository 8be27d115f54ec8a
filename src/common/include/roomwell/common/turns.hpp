#pragma once
// Turns per key: one holder of a key at a time, the others wait in arrival order without
// blocking a thread, each resumed on its own executor. For work that must not overlap with
// itself for the same subject (two creations of one account), while other keys go on freely.
// Users link roomwell::asio.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace roomwell {

class KeyedTurns {
 public:
  // Holds a key until destroyed; then the next waiter of that key gets it.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        end();
        owner_ = std::exchange(other.owner_, nullptr);
        key_ = std::move(other.key_);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { end(); }

   private:
    friend class KeyedTurns;
    Turn(KeyedTurns* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    void end() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->release(key_);
    }
    KeyedTurns* owner_ = nullptr;
    std::string key_;
  };

  KeyedTurns() = default;
  KeyedTurns(const KeyedTurns&) = delete;
  KeyedTurns& operator=(const KeyedTurns&) = delete;

  // Completes once `key` is this caller's; never fails.
  boost::asio::awaitable<Turn> take(std::string key);

  // Keys held or waited for now (tests).
  std::size_t busy_keys() const {
    std::lock_guard lock(mutex_);
    return queues_.size();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };

  template <typename Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h)
        : work(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))), handler(std::move(h)) {}
    void wake() override {
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      work.reset();
    }
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
    Handler handler;
  };

  template <typename CompletionToken>
  auto async_wait_turn(const std::string& key, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this, &key](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
          {
            std::lock_guard lock(mutex_);
            auto [it, free] = queues_.try_emplace(key);
            if (!free) {
              it->second.push_back(std::move(waiter));
              return;
            }
          }
          waiter->wake();  // the key was free: it is ours at once
        },
        token);
  }

  void release(const std::string& key) {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      auto it = queues_.find(key);
      if (it == queues_.end()) return;
      if (it->second.empty()) {
        queues_.erase(it);
        return;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
    }
    next->wake();  // the key passes to it without ever being free
  }

  mutable std::mutex mutex_;  // never held across a suspension
  // A key is present while held; its queue holds the callers waiting for it.
  std::unordered_map<std::string, std::deque<std::unique_ptr<Waiter>>> queues_;
};

inline boost::asio::awaitable<KeyedTurns::Turn> KeyedTurns::take(std::string key) {
  co_await async_wait_turn(key, boost::asio::use_awaitable);
  co_return Turn(this, std::move(key));
}

}  // namespace roomwell
