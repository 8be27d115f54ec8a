/*
 * Runs a real server on a Unix socket in a background thread and gives tests two clients for it:
 * libcurl for whole requests and a plain socket for exact bytes. The handler picks its behaviour
 * from the target, or else echoes the body, and reports what it received in response headers.
 * Handler and server fixture share one HandlerLog; its gates belong to the server thread, so a
 * test opens them by posting there. The raw client buffers what it receives, so bytes past one
 * response stay available for the next read.
 */
#include "test_support.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace roomwell::http::test {

namespace asio = boost::asio;

namespace {

// Header names are case-insensitive, so both clients store them in this one form. The cast matters
// because std::tolower is undefined for negative char values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string_view body_status_name(BodyStatus status) {
  switch (status) {
    case BodyStatus::Complete:
      return "complete";
    case BodyStatus::TooLarge:
      return "too-large";
    case BodyStatus::ReadError:
      return "read-error";
  }
  // Reached only by a value outside the enum's named cases. With no default label, compilers can
  // warn when an enumerator is left out.
  return "?";
}

// The target must start with the prefix. "/big/100" gives 100; no digits gives 0, and parsing
// stops at the first non-digit. The copy supplies the terminator strtoull needs.
std::size_t number_after(std::string_view target, std::string_view prefix) {
  return static_cast<std::size_t>(std::strtoull(std::string(target.substr(prefix.size())).c_str(), nullptr, 10));
}

// Both parameters are taken by value so that the coroutine frame owns them across each co_await.
// Targets are tested before the body status, so an oversized body sent to /big/ still gets the
// /big/ answer.
asio::awaitable<Response> handle(std::shared_ptr<HandlerLog> log, Request request) {
  ++log->started;
  Response response;
  if (request.target == "/gate") {
    if (!log->gates_open) {
      auto executor = co_await asio::this_coro::executor;
      // This timer never expires in practice; open_gates wakes it by cancelling.
      asio::steady_timer gate(executor, asio::steady_timer::time_point::max());
      log->gates.push_back(&gate);
      // as_tuple delivers the cancellation as an error code. As an exception it would skip the
      // erase below and leave the log pointing at a destroyed timer.
      auto [ec] = co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      std::erase(log->gates, &gate);
    }
    response.body = "opened";
  } else if (request.target.starts_with("/sleep/")) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(number_after(request.target, "/sleep/")));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    response.body = "slept";
  } else if (request.target.starts_with("/big/")) {
    response.headers.emplace_back("content-type", "text/plain");
    response.body.assign(number_after(request.target, "/big/"), 'x');
  } else if (request.target == "/throw") {
    // Counted here because the throw skips the increment at the end.
    ++log->finished;
    throw std::runtime_error("handler exploded");
  } else if (request.body_status == BodyStatus::TooLarge) {
    response.status = 413;
    response.body = "too large";
  } else if (request.body_status == BodyStatus::ReadError) {
    response.status = 400;
    response.body = "read error: " + request.body_error;
  } else {
    response.body = request.body;
  }
  response.headers.emplace_back("X-Method", request.method);  // capitals on purpose: HTTP/2 lowers them
  response.headers.emplace_back("x-target", request.target);
  response.headers.emplace_back("x-body-status", std::string(body_status_name(request.body_status)));
  response.headers.emplace_back("x-body-error", request.body_error);
  response.headers.emplace_back("x-header-count", std::to_string(request.headers.size()));
  for (const auto& [name, value] : request.headers) {
    if (name == "host" || name == "Host") response.headers.emplace_back("x-host", value);
  }
  response.headers.emplace_back("content-length", "999");  // must be replaced by the real length
  ++log->finished;
  co_return response;
}

// Held as a function-local static in curl_request, so initialisation runs once, before the first
// handle is made.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// libcurl aborts the transfer unless the callback returns the full byte count. The data has no
// terminator, so the length is passed along.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Gets one header line per call. "Content-Length: 5\r\n" is stored as content-length = 5; the
// status line and the closing blank line have no colon and are skipped. A repeated name keeps its
// last value.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[lower(line.substr(0, colon))] = value;
  }
  return size * count;
}

}  // namespace

std::shared_ptr<const Handler> make_test_handler(std::shared_ptr<HandlerLog> log) {
  return std::make_shared<const Handler>([log](Request request) { return handle(log, std::move(request)); });
}

std::filesystem::path make_temp_dir() {
  // mkdtemp fills in the X's in place, so this must be a writable array. The short name leaves
  // room for the socket: with "/s.sock" the path is 24 bytes, well under the 107 that fit.
  char pattern[] = "/tmp/rwhttpXXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  return dir;
}

TestServer::TestServer(ServerOptions options) : dir_(make_temp_dir()), log_(std::make_shared<HandlerLog>()) {
  path_ = (dir_ / "s.sock").string();
  auto listener = listen_unix(ioc_, path_);
  if (!listener.ok()) throw std::runtime_error("listen_unix: " + listener.error());
  acceptor_.emplace(std::move(listener.value()));
  // Spawned before the thread starts, because run_for returns at once when the context has no
  // work. Connections run on the same context as the accept loop.
  asio::co_spawn(ioc_, accept_loop(*acceptor_, {&ioc_}, make_test_handler(log_), options),
                 [](std::exception_ptr, std::string) {});
  // The deadline only guards against a hung test; the destructor stops the loop much earlier.
  thread_ = std::thread([this] { ioc_.run_for(std::chrono::seconds(120)); });
}

// Returns before the gates are open, as the work is only posted. Setting the flag first lets later
// /gate requests through without waiting.
void TestServer::open_gates() {
  asio::post(ioc_, [log = log_] {
    log->gates_open = true;
    // cancel only queues the waiting coroutines, so their erase calls run after this loop and do
    // not disturb it.
    for (auto* gate : log->gates) gate->cancel();
  });
}

// stop must come before join, which would otherwise wait for the 120-second deadline. The
// error_code overload keeps a failed removal from throwing out of the destructor.
TestServer::~TestServer() {
  ioc_.stop();
  thread_.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// With reuse, the caller's handle keeps its connection for the next call and stays the caller's to
// clean up. Such a handle also keeps its options, so those that vary by request are set or reset
// each time.
CurlResponse curl_request(const std::string& socket_path, const CurlRequest& request, void* reuse) {
  static CurlGlobal global;
  CurlResponse result;
  CURL* curl = reuse ? static_cast<CURL*>(reuse) : curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  // libcurl copies the string, so the temporary may go. The host only fills the Host header; the
  // connection goes to the socket path.
  curl_easy_setopt(curl, CURLOPT_URL, ("http://localhost" + request.target).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   request.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(curl, CURLOPT_NOBODY, request.head ? 1L : 0L);
  if (request.body) {
    // The explicit size lets the body contain zero bytes. libcurl does not copy the body itself,
    // so the request must stay alive until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  } else {
    // A 1 here would clear NOBODY and turn HEAD into GET.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, request.head ? 0L : 1L);
  }
  // Null drops a method left over from an earlier request on a reused handle; GET, POST and HEAD
  // already follow from the options above.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                   request.method == "GET" || request.method == "POST" || request.head ? nullptr
                                                                                        : request.method.c_str());
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  result.code = curl_easy_perform(curl);
  result.error = error;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &result.http_version);
  // Counts new connections: 0 means that a reused handle kept its old one.
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &result.connects);
  // libcurl keeps only a pointer to the list, so it is detached before being freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (!reuse) curl_easy_cleanup(curl);
  return result;
}

// Failure does not throw: fd_ stays -1 and later sends and reads fail. The 5-second timeouts turn
// a silent server into a failed read.
RawClient::RawClient(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval timeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawClient::~RawClient() { close(); }

// Resetting fd_ makes a second call harmless; the destructor could otherwise close a descriptor
// number since given to something else.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an error
    // return and not a SIGPIPE that ends the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// End of stream, timeout and error all give false; bytes already pending are kept.
bool RawClient::fill() {
  char buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Returns fewer than n bytes if the connection ends or times out first. Any surplus stays pending.
std::string RawClient::read_exact(std::size_t n) {
  while (pending_.size() < n && fill()) {
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

// The head stays in pending_ until its length is known, then head and body leave together: an
// 80-byte head with content-length 5 takes 85 bytes. Returns an empty string if no complete head
// arrives.
std::string RawClient::read_response() {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  const std::string head = pending_.substr(0, end + 4);
  const RawResponse parsed = parse_response(head);
  std::size_t length = 0;
  if (auto it = parsed.headers.find("content-length"); it != parsed.headers.end()) {
    length = std::stoul(it->second);
  }
  return read_exact(head.size() + length);
}

// Calls recv directly because fill cannot tell a timeout from a close. A timeout returns false and
// keeps the bytes pending; a close returns true and hands over everything unread, including
// earlier leftovers.
bool RawClient::read_until_closed(std::string* rest) {
  for (;;) {
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      break;  // a reset also ends the connection
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  if (rest) *rest = std::move(pending_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  pending_.clear();
  return true;
}

RawResponse parse_response(const std::string& text) {
  RawResponse response;
  const std::size_t head_end = text.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the status digits sit at offsets 9 to 11, so 12 bytes are the least that
  // can be parsed.
  if (text.size() < 12 || !text.starts_with("HTTP/1.")) return response;
  response.status = std::atoi(text.substr(9, 3).c_str());
  std::size_t pos = text.find("\r\n") + 2;
  // The last header line ends exactly at head_end, so stepping past its line break ends the loop.
  while (pos < head_end) {
    const std::size_t eol = text.find("\r\n", pos);
    const std::string line = text.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers[lower(line.substr(0, colon))] = value;
    }
    pos = eol + 2;
  }
  if (head_end != std::string::npos) response.body = text.substr(head_end + 4);
  return response;
}

}  // namespace roomwell::http::test
