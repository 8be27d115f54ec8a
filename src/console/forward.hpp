#pragma once
// Passes JSON-RPC bodies to the service's Unix socket over HTTP/1.1 and brings its answer back
// unchanged. Connections are kept and reused; everything runs on the caller's executor and no
// call blocks the thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace roomwell::console {

struct ForwardResult {
  bool reached = false;    // false: the service could not be reached or did not answer; see `error`
  bool timed_out = false;  // the service took the connection but gave no answer within the limit
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::string error;  // e.g. "No such file or directory (os error 2)"
};

class Forwarder {
 public:
  static constexpr std::size_t kMaxIdle = 16;
  static constexpr std::size_t kMaxAnswer = 64 * 1024 * 1024;

  // All calls must come from one thread (the console runs one I/O thread).
  Forwarder(std::filesystem::path socket, std::chrono::milliseconds limit);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;


  // POST /rpc with `body` on a kept connection (or a new one). A kept connection that the
  // service closed meanwhile is retried once on a new one, before any answer byte arrived.
  // `client` (built by the console, no line breaks) goes as X-Tavro-Client, for the audit trail.
  boost::asio::awaitable<ForwardResult> forward(std::string body, std::string client = {});

  struct Connection;

 private:
  std::filesystem::path socket_;
  std::chrono::milliseconds limit_;
  std::vector<std::shared_ptr<Connection>> idle_;
};

}  // namespace roomwell::console
