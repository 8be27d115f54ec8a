#pragma once
// Pieces shared by the HTTP/1 and HTTP/2 connection code.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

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
// holds the failure. False when the socket buffer is full: `head` and `body` are left pointing
// at what remains, for asio::async_write.
bool write_now(Socket& socket, boost::asio::const_buffer& head, boost::asio::const_buffer& body,
               boost::system::error_code& ec);

// Writes `head` then `body` completely. Tries one non-blocking write first (the common case: the
// socket buffer has room), so a small answer costs no trip through the scheduler.
// Requires a socket in non-blocking mode.
boost::asio::awaitable<boost::system::error_code> write_all(Socket& socket, boost::asio::const_buffer head,
                                                            boost::asio::const_buffer body);

// Ends a connection whose client may still be sending: shuts down the sending side, reads and
// discards for at most `kDrainTime` or `kDrainBytes`, then closes. Closing a Unix socket that
// still has unread data would make the client's write fail before it reads our answer.
boost::asio::awaitable<void> drain_and_close(Socket& socket);

inline constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
inline constexpr int kDrainMillis = 1000;

// The reason phrase of a status code, or "" when it has none.
std::string_view reason_phrase(unsigned status);

}  // namespace roomwell::http::detail
