#pragma once
// The one client of the service's socket that the front ends share: POST /rpc over HTTP/1.1 on a
// kept Unix-domain connection. The command line drives it on a private io_context; the console
// on its one I/O thread. It reads nothing of JSON-RPC: the body goes as it is and comes back so.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace roomwell::socket_client {

struct PostOutcome {
  enum class Kind {
    Answered,     // `status`, `content_type`, `body` hold the service's answer
    Unreachable,  // nothing was sent: no connection could be made in time (`error` says why)
    NoAnswer,     // the request was sent and no answer came within the time limit
    TooLarge,     // the answer is larger than the client's limit
    Broken,       // the connection failed or the answer is not HTTP (`error` says why)
  };
  Kind kind = Kind::Unreachable;
  unsigned status = 0;
  std::string content_type;
  std::string body;
  // Why it failed, for each front end to word: the connect's, write's or read's error (Beast's
  // body_limit for TooLarge, asio::error::timed_out for a limit that passed).
  boost::system::error_code error;

  bool answered() const { return kind == Kind::Answered; }
};

struct ClientLimits {
  std::size_t max_answer = 64 * 1024 * 1024;  // answer body bytes
  std::size_t max_idle = 1;                   // connections kept for later calls
  std::chrono::milliseconds max_connect{10'000};
};

// All calls on one executor (one thread); calls may overlap, each on its own connection.
class RpcConnection {
 public:
  RpcConnection(boost::asio::any_io_executor executor, std::filesystem::path socket, ClientLimits limits);
  ~RpcConnection();
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // POST /rpc with `body` and `headers` ("name", "value") on a kept connection or a new one,
  // within `limit` from now (connecting included). A kept connection that the service closed
  // meanwhile (a restart) is tried once more on a new one, since the request never arrived.
  // Never throws.
  boost::asio::awaitable<PostOutcome> post(std::string body, std::vector<std::pair<std::string, std::string>> headers,
                                           std::chrono::milliseconds limit);

  const std::filesystem::path& socket() const { return socket_; }

  struct Connection;

 private:
  boost::asio::any_io_executor executor_;
  std::filesystem::path socket_;
  ClientLimits limits_;
  std::vector<std::shared_ptr<Connection>> idle_;
};

}  // namespace roomwell::socket_client
