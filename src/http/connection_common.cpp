/*
 * Helpers for the connection code: wording and logging of errors, turning a handler's exception
 * into a 500, and ending a socket politely. The functions keep no state between calls; those that
 * need a connection take the socket from the caller.
 */
#include "connection_common.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <variant>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "roomwell/common/os_error.hpp"
#include "roomwell/logging/log.hpp"

namespace roomwell::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

std::string error_text(const error_code& ec) {
  // Only these two categories carry errno values; another category's numbers would yield an
  // unrelated system message.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

void log_connection_error(std::string_view reason) {
  std::string message = "Connection error: ";
  message += reason;
  logging::error(logging::targets::kServer, message);
}

asio::awaitable<Response> call_handler(const Handler& handler, Request request) {
  std::string failure;
  try {
    Response response = co_await handler(std::move(request));
    co_return response;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Reached only after a catch; whatever handler_failure throws passes on to the awaiting caller.
  co_return handler_failure(failure);
}

Response handler_failure(std::string_view what) {
  // Logging and building the fallback may themselves throw (bad_alloc); the callers catch that.
  std::string message = "Request handler failed: ";
  message += what;
  logging::error(logging::targets::kServer, message);
  // The exception's text goes to the log alone; the client gets just the status.
  Response response;
  response.status = 500;
  return response;
}

bool is_server_managed_header(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kManaged = {
      "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "upgrade"};
  for (std::string_view managed : kManaged) {
    // Header names are case-insensitive, so "Content-Length" from a handler matches too.
    if (boost::beast::iequals(name, managed)) return true;
  }
  return false;
}

asio::awaitable<void> drain_and_close(Socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  if (!ec) {
    // One timer spans the whole loop, so a client trickling bytes cannot stretch the drain past
    // kDrainMillis.
    asio::steady_timer deadline(socket.get_executor(), std::chrono::milliseconds(kDrainMillis));
    std::array<char, 8192> sink;
    std::size_t drained = 0;
    while (drained < kDrainBytes) {
      // With as_tuple a failed read counts as a finished one. If it threw instead, || would go on
      // waiting for the timer.
      auto outcome = co_await (socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                               deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() != 0) break;
      auto [read_ec, n] = std::get<0>(outcome);
      if (read_ec) break;
      drained += n;
    }
  }
  socket.close(ec);
}

std::string_view reason_phrase(unsigned status) {
  std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // A status unknown to Beast, such as 799, yields this placeholder, which must not reach the
  // status line.
  if (reason.starts_with('<')) return {};  // "<unknown-status>"
  return reason;
}

bool peer_hung_up(Socket& socket) {
  if (!socket.is_open()) return true;
  pollfd entry{socket.native_handle(), POLLIN, 0};
  if (::poll(&entry, 1, 0) < 0) return false;
  // poll reports these two flags unasked; POLLIN alone may just mean more input or a half-closed
  // peer.
  return (entry.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace roomwell::http::detail
