/*
 * Sends requests to a Unix socket in two ways: whole HTTP exchanges through libcurl, and plain
 * bytes over a stream socket. The GET and POST helpers fill in a request and pass it to
 * http_request, which sets up a curl handle for that one exchange and lets two callbacks gather
 * body and headers into the response. Failures are not thrown: an HTTP exchange reports them in
 * `error`, a raw connection through its state and return values. The raw reads share one loop with
 * a single deadline for the whole read.
 */
#include "client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace roomwell::blackbox {

namespace {

void init_curl_once() {
  // The static is initialized on the first call only, even when several threads arrive together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  // Curl may deliver one body in many pieces, so each is appended. Returning any other count than
  // the one received would make curl abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string line(data, size * count);
  const auto colon = line.find(':');
  // Curl also passes the status line and the blank line that ends the headers; neither is a
  // header. The "HTTP/" test catches a status line whose reason text holds a colon.
  if (colon == std::string::npos || line.starts_with("HTTP/")) return size * count;
  std::string name = line.substr(0, colon);
  // Lower case lets header() compare names exactly. The unsigned char matters because tolower is
  // undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  // For "Content-Type: text/plain\r\n" the value part is " text/plain\r\n": first is 1, last is
  // 10, and 10 characters remain.
  value = first == std::string::npos ? std::string{} : value.substr(first, last - first + 1);
  response->headers.emplace_back(std::move(name), std::move(value));
  return size * count;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

HttpResponse http_request(const std::filesystem::path& socket, const HttpRequest& request) {
  init_curl_once();
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error = "curl_easy_init failed";
    return response;
  }
  const std::string url = "http://localhost" + request.target;
  const std::string socket_text = socket.string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_text.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole exchange, connecting included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  // An empty proxy overrides proxy settings from the environment, which could otherwise divert the
  // request.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, request.protocol == Protocol::Http1
                                                   ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                                   : static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" && request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    // Replaces only the method word; a POST without a body also comes this way.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // Curl keeps this pointer without copying, so the body must stay unchanged until the transfer
    // ends. The explicit size allows zero bytes inside it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &response.http_version);
  } else {
    // The status stays 0, but the body may already hold what arrived before the failure.
    response.error = curl_easy_strerror(rc);
  }
  // Curl does not copy the header list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

HttpResponse http_get(const std::filesystem::path& socket, const std::string& target, Protocol protocol) {
  HttpRequest request;
  request.target = target;
  request.protocol = protocol;
  return http_request(socket, request);
}

HttpResponse rpc_post(const std::filesystem::path& socket, const std::string& body, Protocol protocol) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/rpc";
  request.body = body;
  request.headers = {"Content-Type: application/json"};
  request.protocol = protocol;
  return http_request(socket, request);
}

RawConnection::RawConnection(const std::filesystem::path& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The terminating zero must fit too: a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) {
    close();
    return;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConnection::~RawConnection() { close(); }

// The source gives up its descriptor, or both destructors would close the same number.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  // Without this test, a self-move would close the connection it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, so the destructor may follow an explicit call.
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawConnection::read_until_closed(std::chrono::milliseconds limit, bool* closed) {
  // No string reaches npos bytes, so only the peer or the deadline ends this read.
  return read(std::string::npos, limit, closed);
}

std::string RawConnection::read_at_least(std::size_t size, std::chrono::milliseconds limit) {
  return read(size, limit, nullptr);
}

std::string RawConnection::read(std::size_t size, std::chrono::milliseconds limit, bool* closed) {
  std::string data;
  if (closed != nullptr) *closed = false;
  // Fixed once, so a peer that sends byte by byte cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (data.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return data;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return data;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close; a receive error such as a reset is reported as closed as well.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return data;
    }
    // A chunk is kept whole, so the result may be longer than `size`.
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace roomwell::blackbox
