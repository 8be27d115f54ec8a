#pragma once
// A server on a temporary Unix socket with a small echoing handler, and the clients that talk to
// it: libcurl (HTTP/1.1 and h2c prior knowledge) and a raw socket for bytes curl never sends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "roomwell/http/server.hpp"

namespace roomwell::http::test {

inline constexpr std::size_t kSmallBody = 64 * 1024;

// Counts what the handler saw; shared between the server thread and the test.
struct HandlerLog {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // Handlers of /gate wait here until TestServer::open_gates; server thread only.
  std::vector<boost::asio::steady_timer*> gates;
  bool gates_open = false;
};

// Routes of the test handler:
//   /gate     waits until TestServer::open_gates, answers "opened"
//   /sleep/N  waits N ms, answers "slept"
//   /big/N    answers N bytes of 'x'
//   /throw    throws
//   anything else echoes: status 200 with the request body, and x-method, x-target,
//   x-body-status (complete | too-large | read-error), x-body-error, x-header-count headers, and
//   x-host for each Host header;
//   a TooLarge body answers 413 "too large", a ReadError 400 "read error: " + body_error.
std::shared_ptr<const Handler> make_test_handler(std::shared_ptr<HandlerLog> log);

// A server on its own thread and io_context, listening on a fresh temporary socket.
class TestServer {
 public:
  explicit TestServer(ServerOptions options = small_options());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  static ServerOptions small_options() {
    ServerOptions options;
    options.max_body = kSmallBody;
    return options;
  }

  const std::string& path() const { return path_; }
  // Lets every waiting and future /gate handler finish.
  void open_gates();
  HandlerLog& log() { return *log_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<HandlerLog> log_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::thread thread_;
};

// A fresh directory below /tmp (short, so socket paths stay below the address limit).
std::filesystem::path make_temp_dir();

struct CurlResponse {
  int code = 0;  // CURLcode
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_*
  long connects = 0;      // new connections this transfer opened
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
};

struct CurlRequest {
  std::string method = "GET";
  std::string target = "/echo";
  std::optional<std::string> body;
  bool http2 = false;
  bool head = false;  // CURLOPT_NOBODY
  std::vector<std::string> headers;
};

// One transfer on a new handle (or `reuse`, a CURL* of the caller, for keep-alive checks).
CurlResponse curl_request(const std::string& socket_path, const CurlRequest& request, void* reuse = nullptr);

// A blocking Unix-socket client with a receive timeout, for raw bytes.
class RawClient {
 public:
  explicit RawClient(const std::string& socket_path);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Reads exactly `n` bytes (or fewer at end of input or timeout).
  std::string read_exact(std::size_t n);
  // Reads one response head and its content-length body; empty on end of input or timeout.
  std::string read_response();
  // Reads until the server closes; false on timeout.
  bool read_until_closed(std::string* rest = nullptr);
  void close();

 private:
  int fd_ = -1;
  std::string pending_;  // read past the last returned response
  bool fill();
};

// Parsed view of a raw HTTP/1 response.
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
RawResponse parse_response(const std::string& text);

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace roomwell::http::test
