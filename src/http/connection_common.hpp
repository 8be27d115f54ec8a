#pragma once
// Pieces shared by the HTTP/1 and HTTP/2 connection code.

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "roomwell/common/os_error.hpp"
#include "roomwell/http/server.hpp"

namespace roomwell::http::detail {

// The two kinds of connection the listeners hand over; the connection code is written once for
// both (a template on the socket type, instantiated for these two).
using UnixSocket = boost::asio::local::stream_protocol::socket;
using TcpSocket = boost::asio::ip::tcp::socket;

// What the listener's stop needs of one connection; lives on the connection's thread only.
struct ConnectionControl {
  bool stop_asked = false;  // the listener stops: no request after the one being answered
  bool busy = false;        // a request has begun to arrive and is not yet answered
  // How the protocol code ends the connection: `force`, or no request in progress.
  std::function<void(bool force)> on_stop;
};

// Closes a socket when a time limit passes, unless it is moved on (arm again) or lifted first.
// Lives on the socket's thread, declared after the socket it guards. Moving the limit later
// costs no timer operation: the one wait in progress finds the new deadline when it ends.
template <typename Socket>
class Watchdog {
 public:
  explicit Watchdog(Socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~Watchdog() {
    state_->socket = nullptr;
    state_->active = false;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now, `limit` until the close; a zero limit lifts it instead.
  void arm(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) {
      lift();
      return;
    }
    State& st = *state_;
    st.deadline = std::chrono::steady_clock::now() + limit;
    st.active = true;
    if (!st.waiting || st.deadline < st.timer.expiry()) wait(state_);
  }
  void lift() { state_->active = false; }
  // The limit passed and the socket was closed.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(Socket& s) : socket(&s), timer(s.get_executor()) {}
    Socket* socket;  // null once the Watchdog is gone
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    unsigned generation = 0;  // of the wait in progress; an older one that ends does nothing
    bool active = false;
    bool waiting = false;
    bool fired = false;
  };

  static void wait(const std::shared_ptr<State>& st) {
    st->waiting = true;
    st->timer.expires_at(st->deadline);
    const unsigned generation = ++st->generation;
    st->timer.async_wait([st, generation](const boost::system::error_code& ec) {
      if (generation != st->generation) return;
      st->waiting = false;
      if (ec || st->socket == nullptr || !st->active) return;
      if (std::chrono::steady_clock::now() < st->deadline) {
        wait(st);
        return;
      }
      st->fired = true;
      boost::system::error_code ignored;
      st->socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// The reason text that follows "Connection error: " for an I/O or protocol error code:
// "Connection reset by peer (os error 104)" for system errors, the category's message otherwise.
std::string error_text(const boost::system::error_code& ec);

// Logs ERROR "Connection error: " + reason.
void log_connection_error(std::string_view reason);

// Runs the handler and catches whatever it throws: a throwing handler answers 500 and logs ERROR.
boost::asio::awaitable<Response> call_handler(const Handler& handler, Request request);

// The answer to a request whose handler threw `what`: logs ERROR and gives a bare 500. For
// callers that await the handler themselves, to save call_handler's coroutine frame.
Response handler_failure(std::string_view what);

// True for response headers the server writes itself (content-length, transfer-encoding,
// connection and the other connection-specific fields HTTP/2 forbids); the handler's copies are dropped.
bool is_server_managed_header(std::string_view name);

// One non-blocking write of `head` then `body`. True when it is over: everything went, or `ec`
// holds the failure. False when the stream's buffer is full: `head` and `body` are left pointing
// at what remains, for asio::async_write. `Stream` is the socket, or a test's in-memory stream.
template <typename Stream>
bool write_now(Stream& stream, boost::asio::const_buffer& head, boost::asio::const_buffer& body,
               boost::system::error_code& ec) {
  ec.clear();
  std::size_t written = 0;
  if (body.size() == 0) {
    written = stream.write_some(head, ec);
  } else {
    const std::array<boost::asio::const_buffer, 2> buffers{head, body};
    written = stream.write_some(buffers, ec);
  }
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec.clear();
  } else if (ec) {
    return true;
  }
  if (written >= head.size()) {
    body += written - head.size();
    head = boost::asio::const_buffer();
  } else {
    head += written;
  }
  return head.size() == 0 && body.size() == 0;
}

// The outcome of an async_write of `wanted` bytes that took `written`: async_write stops early,
// without an error, on a write that takes nothing; like every write-all of the service, that is
// IoFault::WriteZero ("failed to write whole buffer"), never a success.
inline boost::system::error_code write_outcome(boost::system::error_code ec, std::size_t written,
                                               std::size_t wanted) {
  if (!ec && written < wanted) ec = boost::system::error_code(make_error_code(IoFault::WriteZero));
  return ec;
}

// Writes `head` then `body` completely. Tries one non-blocking write first (the common case: the
// socket buffer has room), so a small answer costs no trip through the scheduler.
// Requires a socket in non-blocking mode.
template <typename Stream>
boost::asio::awaitable<boost::system::error_code> write_all(Stream& stream, boost::asio::const_buffer head,
                                                            boost::asio::const_buffer body) {
  boost::system::error_code ec;
  if (write_now(stream, head, body, ec)) co_return ec;
  const std::array<boost::asio::const_buffer, 2> rest{head, body};
  auto [write_ec, n] =
      co_await boost::asio::async_write(stream, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return write_outcome(write_ec, n, head.size() + body.size());
}

// Ends a connection whose client may still be sending: shuts down the sending side, reads and
// discards for at most `kDrainTime` or `kDrainBytes`, then closes. Closing a Unix socket that
// still has unread data would make the client's write fail before it reads our answer.
template <typename Socket>
boost::asio::awaitable<void> drain_and_close(Socket& socket);

inline constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
inline constexpr int kDrainMillis = 1000;

// The peer has closed the connection, both ways (or the socket failed or is closed): one poll,
// no waiting, nothing read. A peer that only shut down its sending side still waits for answers
// and does not count.
template <typename Socket>
bool peer_hung_up(Socket& socket) {
  if (!socket.is_open()) return true;
  pollfd entry{socket.native_handle(), POLLIN, 0};
  if (::poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & (POLLHUP | POLLERR)) != 0;
}

// The reason phrase of a status code, or "" when it has none.
std::string_view reason_phrase(unsigned status);

}  // namespace roomwell::http::detail
