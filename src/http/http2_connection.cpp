#include "http2_connection.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http2_session.hpp"

namespace roomwell::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadSize = 32 * 1024;
// The writer gathers frames up to about this size before it writes.
constexpr std::size_t kWriteBatch = 64 * 1024;

// The socket side of an Http2Session: one reader, one writer and a coroutine per stream handler.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(Socket socket, std::shared_ptr<const Handler> handler, const ServerOptions& options)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        wake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
        session_(options) {}

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<void> run(boost::beast::flat_buffer initial) {
    if (!session_.start()) {
      close();
      co_return;
    }
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), [](std::exception_ptr) {});

    try {
      const auto first = initial.data();
      receive(static_cast<const uint8_t*>(first.data()), first.size());
      initial = {};
      co_await read_until_done();
    } catch (const std::exception& e) {
      // Only bad_alloc can get here; the writer and the handlers must not wait on a dead reader.
      session_.fail(e.what());
      close();
    }
  }

 private:
  asio::awaitable<void> read_until_done() {
    std::vector<uint8_t> buffer(kReadSize);
    while (!closed_ && !reading_done_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (closed_) break;
      if (ec == asio::error::eof) {
        // A half-close: the streams already complete still get their answers; the writer closes
        // once they are out. The socket is not read again: Asio's edge-triggered reactor would
        // never complete a read after the end of input.
        input_ended_ = true;
        wake_writer();
        break;
      }
      // A client that hangs up abruptly (a reset, because our last frames went unread) ends the
      // connection silently once every stream it started has its answer.
      if (ec == asio::error::connection_reset && !session_.awaiting_answers()) {
        close();
        break;
      }
      if (ec) {
        session_.fail(error_text(ec));
        close();
        break;
      }
      receive(buffer.data(), n);
    }
  }

  void receive(const uint8_t* data, std::size_t size) {
    if (closed_ || size == 0) return;
    if (!session_.receive(data, size)) {
      close();
      return;
    }
    start_ready_streams();
    if (!session_.want_read()) reading_done_ = true;
    wake_writer();
  }

  // Done after mem_recv has returned, outside nghttp2's callbacks, since a handler may answer at once.
  void start_ready_streams() {
    std::int32_t id = 0;
    Request request;
    while (session_.next_request(id, request)) {
      asio::co_spawn(socket_.get_executor(), run_stream(shared_from_this(), id, std::move(request)),
                     [](std::exception_ptr) {});
    }
  }

  static asio::awaitable<void> run_stream(std::shared_ptr<Http2Connection> self, std::int32_t id, Request request) {
    request.client_gone = [connection = std::weak_ptr<Http2Connection>(self), id] {
      auto alive = connection.lock();
      // After the end of its input the client may only have half-closed: then the socket says.
      return !alive || alive->closed_ || !alive->session_.stream_open(id) || peer_hung_up(alive->socket_);
    };
    try {
      // call_handler's work, without its frame.
      Response response;
      try {
        Response answer = co_await (*self->handler_)(std::move(request));
        response = std::move(answer);
      } catch (const std::exception& e) {
        response = handler_failure(e.what());
      } catch (...) {
        response = handler_failure("unknown exception");
      }
      self->session_.answer(id, std::move(response));
    } catch (...) {
      // Only bad_alloc gets here (the handler's own exceptions are answered above).
      self->session_.abandon(id);
    }
    self->wake_writer();
  }

  void wake_writer() { wake_.cancel(); }

  // Writes whatever the session has to send; ends the connection when the session is done.
  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self) {
    try {
      co_await self->write_until_done();
    } catch (...) {
      self->session_.fail("out of memory");
      self->close();
    }
  }

  asio::awaitable<void> write_until_done() {
    for (;;) {
      if (closed_) co_return;
      if (!session_.send(out_, kWriteBatch)) {
        close();
        co_return;
      }
      if (!out_.empty()) {
        const error_code ec = co_await write_all(socket_, asio::buffer(out_), {});
        out_.clear();
        if (closed_) co_return;
        if (ec) {
          // Trailing control frames (window updates after an early answer) may find the client
          // gone; that is only a failure while a stream still waits for its answer from a client
          // that has not said it is leaving.
          const bool peer_left = ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
          if (!peer_left || (session_.awaiting_answers() && !input_ended_)) session_.fail(error_text(ec));
          close();
          co_return;
        }
        continue;
      }
      // Nothing more to send. After the end of input nothing new can arrive either, so the
      // connection is over once no handler is left to answer.
      const bool answered_all = input_ended_ && session_.in_flight() == 0;
      if (reading_done_ || answered_all || (!session_.want_read() && !session_.want_write())) {
        close();
        co_return;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;  // a cancel is the wake-up signal
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    wake_.cancel();
  }

  Socket socket_;
  std::shared_ptr<const Handler> handler_;
  asio::steady_timer wake_;  // the writer waits on it; cancel() wakes it
  Http2Session session_;
  std::string out_;
  bool closed_ = false;
  bool reading_done_ = false;  // the session wants no more input
  bool input_ended_ = false;   // the client has half-closed; the socket is not read again
};

}  // namespace

asio::awaitable<void> serve_http2(Socket socket, boost::beast::flat_buffer initial,
                                  std::shared_ptr<const Handler> handler, const ServerOptions& options) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(handler), options);
  co_await connection->run(std::move(initial));
}

}  // namespace roomwell::http::detail
