#pragma once
// Pieces shared by the HTTP/1 and HTTP/2 connection code.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "roomwell/common/os_error.hpp"
#include "roomwell/http/server.hpp"

namespace roomwell::http::detail {

using Socket = boost::asio::local::stream_protocol::socket;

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
boost::asio::awaitable<void> drain_and_close(Socket& socket);

inline constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
inline constexpr int kDrainMillis = 1000;

// The peer has closed the connection, both ways (or the socket failed or is closed): one poll,
// no waiting, nothing read. A peer that only shut down its sending side still waits for answers
// and does not count.
bool peer_hung_up(Socket& socket);

// The reason phrase of a status code, or "" when it has none.
std::string_view reason_phrase(unsigned status);

}  // namespace roomwell::http::detail
