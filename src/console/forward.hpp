#pragma once
// Passes JSON-RPC bodies to the service's Unix socket and brings its answer back unchanged,
// through the front ends' shared socket client: kept connections, everything on the caller's
// executor, no call blocking the thread.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "roomwell/socket_client/rpc_connection.hpp"

namespace roomwell::console {

struct ForwardResult {
  bool reached = false;    // false: the service could not be reached or did not answer; see `error`
  bool timed_out = false;  // the service took the call but gave no answer within the limit
  bool too_large = false;  // the service answered, larger than kMaxAnswer: nothing is passed on
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::string error;  // e.g. "No such file or directory (os error 2)"
};

class Forwarder {
 public:
  static constexpr std::size_t kMaxIdle = 16;
  static constexpr std::size_t kMaxAnswer = 64 * 1024 * 1024;

  // All calls must come from `executor`'s one thread (the console runs one I/O thread).
  Forwarder(boost::asio::any_io_executor executor, std::filesystem::path socket, std::chrono::milliseconds limit);

  // POST /rpc with `body`; a kept connection that the service closed meanwhile is retried once
  // on a new one, before any answer byte arrived.
  // `client` (built by the console, no line breaks) goes as X-Tavro-Client, for the audit trail.
  boost::asio::awaitable<ForwardResult> forward(std::string body, std::string client = {});

 private:
  std::chrono::milliseconds limit_;
  socket_client::RpcConnection connection_;
};

}  // namespace roomwell::console
