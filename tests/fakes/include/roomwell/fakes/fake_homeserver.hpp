#pragma once
// Test support: a scripted Matrix homeserver on 127.0.0.1, plain HTTP/1.1 or TLS, served by a
// thread of its own (or a few). Replies are chosen per method and path (or exact target with query);
// every request is recorded, every accepted TCP connection counted, and the number of exchanges
// in flight at once (a request read, its answer not yet written) followed. All members are
// thread-safe. Not for use in the service.
//
//   FakeHomeserver hs;
//   hs.on("POST", "/_matrix/client/v3/login", Reply::json(200, {{"access_token", "t"}}));
//   ... point a profile at hs.url() ...
//   auto sent = hs.requests("POST", "/_matrix/client/v3/login");

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace roomwell::fakes {

struct Reply {
  enum class Mode {
    Normal,         // status line, headers, body
    NeverAnswer,    // read the request, then stay silent until the client goes away
    Close,          // close the connection without answering
    OneByteAtATime, // the normal answer, written one byte per write
    Garbage,        // bytes that are not HTTP, then close
  };

  unsigned status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // added after Content-Type
  std::chrono::milliseconds delay{0};                        // before answering
  Mode mode = Mode::Normal;

  static Reply json(unsigned status, const nlohmann::json& body);
  static Reply text(unsigned status, std::string body, std::string content_type = "text/html");
  static Reply never_answer();
  static Reply close();
  static Reply garbage();
  Reply one_byte_at_a_time() &&;
  Reply after(std::chrono::milliseconds d) &&;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // raw request target, with the query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHomeserver {
 public:
  struct Options {
    bool tls = false;  // serve TLS with a self-signed certificate for 127.0.0.1 made at start
    // Threads serving the connections (each connection is served by one of them at a time);
    // more than one lets a benchmark keep hundreds of exchanges in flight.
    unsigned threads = 1;
  };

  FakeHomeserver();
  explicit FakeHomeserver(Options options);
  ~FakeHomeserver();  // stops the thread and closes every connection
  FakeHomeserver(const FakeHomeserver&) = delete;
  FakeHomeserver& operator=(const FakeHomeserver&) = delete;

  // "http://127.0.0.1:PORT" (or "https://...").
  std::string url() const;
  unsigned short port() const;
  // The self-signed certificate in PEM form (TLS servers only).
  std::string certificate_pem() const;

  // Replies for `method` and `path` (the target without its query). Queued one-shot replies
  // (`once`) are used first, in order; then the handler or the fixed reply.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  void once(std::string method, std::string path, Reply reply);
  // Like `on`, matched against the whole target with its query; checked before paths.
  void on_target(std::string method, std::string target, Reply reply);
  // The reply when nothing matches; by default 404 with a JSON M_UNRECOGNIZED body.
  void set_default(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();
  std::size_t connection_count() const;
  // The most exchanges that were in flight at the same moment since the start (or the last
  // clear_requests).
  std::size_t max_in_flight() const;
  // TLS handshakes that failed (the client refused the certificate, for one).
  std::size_t failed_handshakes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roomwell::fakes
