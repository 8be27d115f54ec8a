#pragma once
// The end of an operation that another thread (or coroutine) completes: the value is handed to
// the waiting handler on the handler's own executor, which is kept busy until then.

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace roomwell::matrix {

template <typename T>
class Completion {
 public:
  virtual ~Completion() = default;
  // Called exactly once; only hands `value` over.
  virtual void complete(T value) = 0;
};

template <typename T, typename Handler>
class HandlerCompletion final : public Completion<T> {
 public:
  explicit HandlerCompletion(Handler handler)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void complete(T value) override {
    auto executor = work_.get_executor();
    boost::asio::post(executor, [handler = std::move(handler_), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
    work_.reset();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace roomwell::matrix
