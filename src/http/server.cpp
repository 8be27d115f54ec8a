#include "roomwell/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <string_view>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "connection_common.hpp"
#include "http1_connection.hpp"
#include "http2_connection.hpp"
#include "roomwell/common/os_error.hpp"
#include "roomwell/logging/log.hpp"

namespace roomwell::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Acceptor = asio::local::stream_protocol::acceptor;
using detail::Socket;

namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFirstReadSize = 16 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

enum class Protocol { None, Http1, Http2 };

// Reads until the first bytes tell the protocol: the whole HTTP/2 client preface, or a byte
// that differs from it. None: the client left (or failed) before sending anything.
// `input_ended` is set when the end of input was read: the socket must not be read again, since
// a second read after the end of input is never completed by Asio's edge-triggered reactor.
asio::awaitable<Protocol> detect_protocol(Socket& socket, boost::beast::flat_buffer& buffer, bool& input_ended) {
  for (;;) {
    const auto data = buffer.data();
    const std::size_t n = std::min(data.size(), kClientPreface.size());
    if (n > 0 && std::memcmp(data.data(), kClientPreface.data(), n) != 0) co_return Protocol::Http1;
    if (n == kClientPreface.size()) co_return Protocol::Http2;
    if (buffer.size() == 0) {
      // Idle connections hold no read buffer: wait for the first bytes before allocating one.
      auto [wait_ec] = co_await socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) {
        detail::log_connection_error(detail::error_text(wait_ec));
        co_return Protocol::None;
      }
    }
    auto [ec, got] = co_await socket.async_read_some(buffer.prepare(kFirstReadSize), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      // A cut-off prefix of the preface is an incomplete HTTP/1 request; the HTTP/1 side is
      // told that the input has ended and reports it.
      input_ended = true;
      co_return buffer.size() == 0 ? Protocol::None : Protocol::Http1;
    }
    if (ec) {
      detail::log_connection_error(detail::error_text(ec));
      co_return Protocol::None;
    }
    buffer.commit(got);
  }
}

// The connecting process of a Unix-socket connection; none for TCP (or if the kernel says nothing).
std::optional<PeerCredentials> peer_of(int fd) {
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{static_cast<std::uint32_t>(credentials.uid), static_cast<std::int32_t>(credentials.pid)};
}

asio::awaitable<void> serve(Socket socket, std::shared_ptr<const Handler> handler, ServerOptions options) {
  // Every request of the connection carries its peer; the wrapper returns the handler's own
  // awaitable, so it adds no coroutine frame per request.
  if (auto peer = peer_of(socket.native_handle())) {
    handler = std::make_shared<const Handler>([inner = std::move(handler), peer](Request request) {
      request.peer = peer;
      return (*inner)(std::move(request));
    });
  }
  error_code ec;
  socket.non_blocking(true, ec);  // write_all tries a direct write first
  boost::beast::flat_buffer buffer;
  bool input_ended = false;
  const Protocol protocol = co_await detect_protocol(socket, buffer, input_ended);
  if (protocol == Protocol::Http2) {
    co_await detail::serve_http2(std::move(socket), std::move(buffer), std::move(handler), options);
  } else if (protocol == Protocol::Http1) {
    co_await detail::serve_http1(socket, buffer, *handler, options, input_ended);
  }
}

bool is_transient_accept_error(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

int listen_backlog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int value = 0;
  if (file >> value && value > 0) return value;
  return SOMAXCONN;
}

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    detail::log_connection_error(ex.what());
  } catch (...) {
    detail::log_connection_error("unknown exception");
  }
}

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Handler> handler, ServerOptions options) {
  try {
    co_await serve(std::move(socket), std::move(handler), options);
  } catch (const std::exception& e) {
    detail::log_connection_error(e.what());
  } catch (...) {
    detail::log_connection_error("unknown exception");
  }
}

Result<Acceptor, std::string> listen_unix(asio::io_context& ioc, const std::filesystem::path& path) {
  const std::string& native = path.native();
  sockaddr_un address{};
  if (native.size() >= sizeof address.sun_path) return std::string("path must be shorter than SUN_LEN");
  // An empty path (or one starting with a zero byte) would name Linux's abstract namespace.
  if (native.empty() || native.front() == '\0') return os_error_text(ENOENT);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, native.data(), native.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error_text(errno);
  auto fail = [fd](int error, bool remove_file, const std::string& file) {
    ::close(fd);
    if (remove_file) ::unlink(file.c_str());
    return os_error_text(error);
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(errno, false, native);
  // Before listen, so nobody can connect while the file still has the umask's mode.
  if (::chmod(native.c_str(), 0600) != 0) return fail(errno, true, native);
  if (::listen(fd, listen_backlog()) != 0) return fail(errno, true, native);

  Acceptor acceptor(ioc);
  error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(native.c_str());
    return detail::error_text(ec);
  }
  return acceptor;
}

namespace {

// The connection code only reads, writes, waits and shuts down, none of which depends on the
// address family, so an accepted TCP descriptor is served through the same socket type.
template <typename AnyAcceptor>
asio::awaitable<std::string> accept_any(AnyAcceptor& acceptor, std::vector<asio::io_context*> io_contexts,
                                        std::shared_ptr<const Handler> handler, ServerOptions options) {
  asio::steady_timer pause(acceptor.get_executor());
  std::size_t next = 0;
  for (;;) {
    // accept4 directly: Asio's accept does not set close-on-exec.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [ec] = co_await acceptor.async_wait(AnyAcceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return detail::error_text(ec);
        continue;
      }
      if (!is_transient_accept_error(error)) co_return os_error_text(error);
      logging::error(logging::targets::kServer, "Accept error: " + os_error_text(error));
      pause.expires_after(kAcceptPause);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    if constexpr (std::is_same_v<AnyAcceptor, asio::ip::tcp::acceptor>) {
      // Answers go out in one write each; waiting to coalesce them only adds latency.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    asio::io_context* target = io_contexts.empty() ? nullptr : io_contexts[next++ % io_contexts.size()];
    Socket socket = target ? Socket(*target) : Socket(acceptor.get_executor());
    error_code ec;
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      logging::error(logging::targets::kServer, "Accept error: " + detail::error_text(ec));
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), handler, options), log_exception);
  }
}

}  // namespace

asio::awaitable<std::string> accept_loop(Acceptor& acceptor, std::vector<asio::io_context*> io_contexts,
                                         std::shared_ptr<const Handler> handler, ServerOptions options) {
  std::string reason = co_await accept_any(acceptor, std::move(io_contexts), std::move(handler), options);
  co_return reason;
}

asio::awaitable<std::string> accept_loop(asio::ip::tcp::acceptor& acceptor, std::vector<asio::io_context*> io_contexts,
                                         std::shared_ptr<const Handler> handler, ServerOptions options) {
  std::string reason = co_await accept_any(acceptor, std::move(io_contexts), std::move(handler), options);
  co_return reason;
}

Result<asio::ip::tcp::acceptor, std::string> listen_tcp(asio::io_context& ioc, const asio::ip::address& address,
                                                        unsigned short port) {
  const asio::ip::tcp::endpoint endpoint(address, port);
  asio::ip::tcp::acceptor acceptor(ioc);
  // Created non-blocking and close-on-exec at once, like the Unix listener: no moment without.
  const int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error_text(errno);
  error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return detail::error_text(ec);
  }
  if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(listen_backlog(), ec);
  if (ec) return detail::error_text(ec);
  return acceptor;
}

}  // namespace roomwell::http
