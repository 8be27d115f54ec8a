#pragma once
// Private: HTTP exchanges on libcurl's multi interface. CurlDriver (curl_driver.hpp) owns the
// multi handle and the thread that runs it; HttpClient is one connection pool (a CURLSH) whose
// transfers all run on that thread. `async_request` hands a request to the thread and resumes the caller on its own
// executor when the transfer ends; no caller thread waits on the network.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "completion.hpp"
#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

enum class HttpMethod { Get, Post, Put, Delete };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  bool has_body = false;
  std::string body;           // sent as application/json when `has_body`
  std::string authorization;  // the header value; empty: no Authorization header
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

using HttpResult = SResult<HttpResponse>;

// The largest response body read; a longer one fails the exchange (Connection error).
inline constexpr std::size_t kMaxResponseBody = 64u << 20;
// Time limits of every exchange.
inline constexpr long kConnectTimeoutMs = 10'000;
inline constexpr long kDefaultTotalTimeoutMs = 30'000;

// The total time limit: TAVRO_HTTP_TIMEOUT_SECS when it holds a positive integer, else 30 s.
long total_timeout_ms_from_env();

// The end of one exchange. `complete` is called exactly once, on the curl thread (or by the
// driver's destructor), and must only hand the result over to the waiting side.
using HttpCompletion = Completion<HttpResult>;

struct Pool;  // one CURLSH and its use count; freed by the driver (transfer.hpp)

struct HttpClientOptions {
  long total_timeout_ms = kDefaultTotalTimeoutMs;  // each exchange from start to last byte
  // PEM certificates trusted instead of the system store; empty: the system store. Lets the
  // tests reach a TLS homeserver with a certificate of their own.
  std::string ca_pem;
  // Exchanges one call keeps in flight together at most.
  std::size_t concurrency = kDefaultHomeserverConcurrency;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<CurlDriver> driver, HttpClientOptions options);
  // `total_timeout_ms` bounds each exchange from start to last byte.
  HttpClient(std::shared_ptr<CurlDriver> driver, long total_timeout_ms);
  // Hands the pool back to the curl thread, which frees it once its last transfer ended.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts one exchange; `done` is completed with the response or a Connection error. Requests
  // that cannot be built complete at once, on the calling thread. Thread-safe.
  void start(HttpRequest request, std::unique_ptr<HttpCompletion> done);

  const HttpClientOptions& options() const { return options_; }

  // Texts that no error message taken from this pool's answers may carry (the profile's password
  // and registration token). Set once, before the client is shared; read-only afterwards.
  void set_secrets(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }
  // The fixed secrets and the current access token, when there is one.
  std::vector<std::string> secrets() const;
  // The access token this pool's requests use now, also hidden in the answers of requests that
  // do not carry it (a login that quotes it back). Thread-safe; replaces the one before.
  void set_token_secret(std::string token);

 private:
  std::shared_ptr<CurlDriver> driver_;
  Pool* pool_;  // freed by the driver after release
  HttpClientOptions options_;
  std::vector<std::string> secrets_;
  mutable std::mutex token_mutex_;
  std::string token_secret_;  // guarded by token_mutex_
};

// Runs one exchange on `client`'s pool; completes with HttpResult on the handler's executor.
// `client` must stay alive until the exchange has started (the caller keeps a shared handle).
template <typename CompletionToken>
auto async_request(HttpClient& client, HttpRequest request, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(HttpResult)>(
      [](auto handler, HttpClient* http, HttpRequest req) {
        using Handler = std::decay_t<decltype(handler)>;
        http->start(std::move(req), std::make_unique<HandlerCompletion<HttpResult, Handler>>(std::move(handler)));
      },
      token, &client, std::move(request));
}

}  // namespace roomwell::matrix
