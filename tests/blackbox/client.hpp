#pragma once
// Clients of the daemon's socket: libcurl over the Unix socket (HTTP/1.1 or HTTP/2 with prior
// knowledge) and raw stream connections for byte-level cases.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace roomwell::blackbox {

enum class Protocol { Http1, Http2 };

inline const char* protocol_name(Protocol p) { return p == Protocol::Http1 ? "http1" : "http2"; }

struct HttpResponse {
  long status = 0;                                          // 0: the exchange failed, see `error`
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  std::string error;

  // The first header of that (lower-case) name.
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> body;
  std::vector<std::string> headers;  // "Name: value"
  Protocol protocol = Protocol::Http1;
  // The exchange is given up after this long, and its connection closed.
  std::chrono::milliseconds limit{30000};
};

// One request on a new connection; gives up after `request.limit` (30 s).
HttpResponse http_request(const std::filesystem::path& socket, const HttpRequest& request);
HttpResponse http_get(const std::filesystem::path& socket, const std::string& target,
                      Protocol protocol = Protocol::Http1);
// POST /rpc with `body` and content-type application/json.
HttpResponse rpc_post(const std::filesystem::path& socket, const std::string& body,
                      Protocol protocol = Protocol::Http1);

// A raw connection to a Unix socket.
class RawConnection {
 public:
  RawConnection() = default;
  explicit RawConnection(const std::filesystem::path& socket);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until the peer closes or `limit` passes; `closed` tells which.
  std::string read_until_closed(std::chrono::milliseconds limit, bool* closed = nullptr);
  // Reads until at least `size` bytes came, the peer closed or `limit` passed.
  std::string read_at_least(std::size_t size, std::chrono::milliseconds limit);
  void close();

 private:
  std::string read(std::size_t size, std::chrono::milliseconds limit, bool* closed);
  int fd_ = -1;
};

}  // namespace roomwell::blackbox
