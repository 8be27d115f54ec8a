#pragma once
// An in-memory write end for the write paths: it takes a limited number of bytes per
// operation, reports a full buffer to direct writes, writes nothing when told to, and fails
// every operation from the N-th on, so each way a write can end is reachable on purpose.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace roomwell::http::test {

struct MemoryStreamScript {
  std::size_t direct_room = static_cast<std::size_t>(-1);  // bytes direct writes take before "would block"
  std::size_t per_operation = static_cast<std::size_t>(-1);  // most bytes one operation takes
  int fail_at = -1;  // operations numbered from 0; this one and every later one fails; -1: never
  int zero_at = -1;  // this operation takes nothing and reports no error; -1: never
  boost::system::error_code failure = boost::asio::error::connection_reset;
};

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(executor_type executor, MemoryStreamScript script) : executor_(std::move(executor)), script_(script) {}

  executor_type get_executor() const { return executor_; }

  // The non-blocking socket's write_some.
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return take(buffers, ec, true);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          boost::system::error_code ec;
          const std::size_t n = take(data, ec, false);
          boost::asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token, buffers);
  }

  const std::string& written() const { return written_; }
  int operations() const { return operations_; }

 private:
  template <typename Buffers>
  std::size_t take(const Buffers& buffers, boost::system::error_code& ec, bool direct) {
    ec.clear();
    const int operation = operations_++;
    if (script_.fail_at >= 0 && operation >= script_.fail_at) {
      ec = script_.failure;
      return 0;
    }
    if (operation == script_.zero_at) return 0;
    std::size_t room = script_.per_operation;
    if (direct) {
      if (direct_taken_ >= script_.direct_room) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      room = std::min(room, script_.direct_room - direct_taken_);
    }
    std::size_t taken = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer buffer(*it);
      const std::size_t n = std::min(buffer.size(), room - taken);
      written_.append(static_cast<const char*>(buffer.data()), n);
      taken += n;
      if (taken == room) break;
    }
    if (direct) direct_taken_ += taken;
    return taken;
  }

  executor_type executor_;
  MemoryStreamScript script_;
  std::string written_;
  std::size_t direct_taken_ = 0;
  int operations_ = 0;
};

}  // namespace roomwell::http::test
