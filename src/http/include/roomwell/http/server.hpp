#pragma once
// HTTP serving on a Unix-domain socket or a TCP port: HTTP/1.x (Beast) and cleartext HTTP/2 with prior
// knowledge (nghttp2), chosen per connection from the first bytes. Knows nothing of JSON-RPC:
// every request goes to the installed Handler.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "roomwell/common/result.hpp"

namespace roomwell::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class BodyStatus {
  Complete,   // body holds the whole request body
  TooLarge,   // the body exceeded max_body; body is empty (HTTP/1: the connection closes after the answer)
  ReadError,  // the body could not be read (e.g. malformed chunked encoding); see body_error
};

// The client process of a Unix-socket connection, as the kernel tells it (SO_PEERCRED).
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
};

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string target;  // raw request target, with query
  HeaderList headers;  // as received, names in the client's case (HTTP/2: lower case, and
                       // :authority as "host" when the request has no Host of its own)
  std::string body;
  BodyStatus body_status = BodyStatus::Complete;
  std::string body_error;  // description when body_status == ReadError
  // True once the client has gone (HTTP/1: closed the connection; HTTP/2: reset the stream or
  // closed the connection), so a long handler can stop working for nobody. Costs nothing unless
  // asked; callable only while the handler runs.
  std::function<bool()> client_gone;
  std::optional<PeerCredentials> peer;  // Unix sockets only; read once per connection
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // e.g. {"content-type", "application/json"}; content-length is added by the server
  std::string body;    // for HEAD requests the server sends the headers of this body without it
};

// Runs on the connection's own executor; should not throw (an exception becomes a 500 answer
// and an ERROR line).
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct ServerOptions {
  std::size_t max_body = 2 * 1024 * 1024;      // request bodies beyond this reach the handler as TooLarge
  std::size_t max_header_bytes = 64 * 1024;    // request line + headers (HTTP/1), header list (HTTP/2)
  unsigned max_streams = 128;                  // HTTP/2: advertised concurrent streams and in-flight handlers
};

// Serves one accepted connection until the client closes it or an error ends it; an error is
// logged once as ERROR "Connection error: " + reason. Never throws. Keeps `handler` alive while
// any request of the connection runs (HTTP/2 handlers may outlive the socket).
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              std::shared_ptr<const Handler> handler, ServerOptions options);

// Creates, binds (socket file mode 0600, set before listen) and listens on `path` with the
// system's largest backlog. The error text is ready for "Error: " + text, e.g.
// "path must be shorter than SUN_LEN" or "Permission denied (os error 13)".
Result<boost::asio::local::stream_protocol::acceptor, std::string> listen_unix(boost::asio::io_context& ioc,
                                                                               const std::filesystem::path& path);

// Accepts for ever on `acceptor` (sockets non-blocking and close-on-exec), handing connection i
// to io_contexts[i % size] (a connection lives on one thread; an empty list serves on the
// acceptor's executor). Each connection runs detached; nothing waits for it. Transient accept failures (EMFILE, ENFILE, ENOBUFS, ENOMEM,
// ECONNABORTED, EPROTO, EINTR) log ERROR "Accept error: " + reason, pause ~50 ms and go on;
// other failures end the loop with their text. `acceptor` must outlive the loop; the
// io_contexts must outlive their connections.
boost::asio::awaitable<std::string> accept_loop(boost::asio::local::stream_protocol::acceptor& acceptor,
                                                std::vector<boost::asio::io_context*> io_contexts,
                                                std::shared_ptr<const Handler> handler, ServerOptions options);

// Creates, binds and listens on `address`:`port` (port 0: the system picks one; read it from
// local_endpoint()). An IPv6 listener takes IPv6 only, so 127.0.0.1 and ::1 can be two
// listeners on one port. The error text is ready for "Error: " + text.
Result<boost::asio::ip::tcp::acceptor, std::string> listen_tcp(boost::asio::io_context& ioc,
                                                               const boost::asio::ip::address& address,
                                                               unsigned short port);

// accept_loop for a TCP listener: the same connections, with Nagle's delay switched off.
boost::asio::awaitable<std::string> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::vector<boost::asio::io_context*> io_contexts,
                                                std::shared_ptr<const Handler> handler, ServerOptions options);

}  // namespace roomwell::http
