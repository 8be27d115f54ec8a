#pragma once
// Cleartext HTTP/2 with prior knowledge on one accepted socket.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "connection_common.hpp"
#include "roomwell/http/server.hpp"

namespace roomwell::http::detail {

// Serves the connection as HTTP/2. `initial` holds the bytes read so far, starting with the
// client preface. Streams are served concurrently on the socket's executor; the connection
// state lives until the socket is closed and the last stream's handler has returned (that
// handler keeps `handler` alive). At the end of the client's input, every stream complete by
// then is still answered before the socket closes. Returns when reading has ended. Never throws
// except bad_alloc from below.
// `control` and `entry` stay with the connection until it is gone: a listener that stops sees a
// GOAWAY sent, the streams in progress answered, then the socket closed.
template <typename Socket>
boost::asio::awaitable<void> serve_http2(Socket socket, boost::beast::flat_buffer initial,
                                         std::shared_ptr<const Handler> handler, const ServerOptions& options,
                                         std::shared_ptr<ConnectionControl> control, ConnectionSet::Entry entry);

}  // namespace roomwell::http::detail
