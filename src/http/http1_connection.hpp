#pragma once
// HTTP/1.0 and 1.1 on one accepted socket: keep-alive, pipelining, chunked bodies,
// Expect: 100-continue, HEAD, the body limit.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "connection_common.hpp"
#include "roomwell/http/server.hpp"

namespace roomwell::http::detail {

// Serves requests until the client closes between requests (silently) or an error ends the
// connection (logged once). `buffer` holds the bytes already read; `input_ended` says that the
// end of input was read already, so the socket is not read again. The socket must be in
// non-blocking mode. Returns with the socket closed or at end of input. Never throws except
// bad_alloc from below. `control` tells it that the listener stops: an idle connection closes at
// once, a request in progress is answered with "connection: close" first.
// `watchdog` (may be null) carries the listener's time limits.
template <typename Socket>
boost::asio::awaitable<void> serve_http1(Socket& socket, boost::beast::flat_buffer& buffer, const Handler& handler,
                                         const ServerOptions& options, ConnectionControl& control,
                                         Watchdog<Socket>* watchdog, bool input_ended = false);

}  // namespace roomwell::http::detail
