#pragma once
// HTTP serving on a Unix-domain socket or a TCP port: HTTP/1.x (Beast) and cleartext HTTP/2 with prior
// knowledge (nghttp2), chosen per connection from the first bytes. Knows nothing of JSON-RPC:
// every request goes to the installed Handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "roomwell/common/result.hpp"

namespace roomwell::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;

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

// The open connections of a listener, so that it can be stopped and bounded. Thread-safe: the
// connections live on the I/O threads, the stop comes from the main thread.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  // Told on the connection's own executor that the listener stops: `force` false asks it to
  // close once the request it serves is answered (at once when it serves none), true to close now.
  using StopFn = std::function<void(bool force)>;

  // A connection's place in the set; leaving it (destruction) takes the connection out.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry();
    explicit operator bool() const { return set_ != nullptr; }

   private:
    friend class ConnectionSet;
    std::shared_ptr<ConnectionSet> set_;
    std::uint64_t id_ = 0;
  };

  // `max_connections` 0: no bound.
  explicit ConnectionSet(std::size_t max_connections = 0) : max_(max_connections) {}

  // An empty Entry when the set is stopping or holds `max_connections` already: the caller
  // closes the connection at once.
  Entry add(boost::asio::any_io_executor executor, StopFn stop);
  // Tells every connection (see StopFn); from now on add() refuses.
  void stop(bool force);
  std::size_t size() const;

 private:
  void remove(std::uint64_t id);

  struct Member {
    boost::asio::any_io_executor executor;
    StopFn stop;
  };
  const std::size_t max_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Member> members_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;                // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
};

// What a listener decides when a request's head has arrived, before any of its body is read.
struct HeadVerdict {
  std::optional<Response> answer;  // set: sent at once, the body is not read, the connection closes
  std::size_t max_body = 0;        // else the body limit of this request (at most ServerOptions::max_body)
};
using HeadCheck = std::function<HeadVerdict(const Request& head)>;

// Each listener chooses its protocols and limits. The defaults are the service's socket: both
// protocols, no time limits, no head check.
struct ServerOptions {
  std::size_t max_body = 2 * 1024 * 1024;      // request bodies beyond this reach the handler as TooLarge
  std::size_t max_header_bytes = 64 * 1024;    // request line + headers (HTTP/1), header list (HTTP/2)
  unsigned max_streams = 128;                  // HTTP/2: advertised concurrent streams and in-flight handlers
  bool h2c = true;                             // off: the HTTP/2 preface is not recognised, all is HTTP/1
  // HTTP/1 time limits (0: none). A request's head must be complete within head_timeout of its
  // first byte; a connection with no request in progress closes after idle_timeout.
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  // HTTP/1: consulted once each head is complete (empty: every request gets max_body).
  HeadCheck on_head;
  // Where the listener's connections are kept (and bounded); null: nowhere, they cannot be stopped.
  std::shared_ptr<ConnectionSet> connections;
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

// Why a listener could not be made: the text is ready for "Error: " + text; `os_error` is the
// errno behind it (0 when there is none), so a caller can tell a missing IPv6 from a port in use.
struct ListenFailure {
  std::string text;
  int os_error = 0;
};

// Creates, binds and listens on `address`:`port` (port 0: the system picks one; read it from
// local_endpoint()). An IPv6 listener takes IPv6 only, so 127.0.0.1 and ::1 can be two
// listeners on one port.
Result<boost::asio::ip::tcp::acceptor, ListenFailure> listen_tcp(boost::asio::io_context& ioc,
                                                                 const boost::asio::ip::address& address,
                                                                 unsigned short port);

// accept_loop for a TCP listener: the same connections, with Nagle's delay switched off.
boost::asio::awaitable<std::string> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::vector<boost::asio::io_context*> io_contexts,
                                                std::shared_ptr<const Handler> handler, ServerOptions options);

}  // namespace roomwell::http
