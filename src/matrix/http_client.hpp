#pragma once
// Private: HTTP exchanges on libcurl's multi interface. CurlDriver (curl_driver.hpp) owns the
// multi handle and the thread that runs it; HttpClient is one connection pool (a CURLSH) whose
// transfers all run on that thread. `async_request` hands a request to the thread and resumes the caller on its own
// executor when the transfer ends; no caller thread waits on the network.

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

enum class HttpMethod { Get, Post, Put };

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
class HttpCompletion {
 public:
  virtual ~HttpCompletion() = default;
  virtual void complete(HttpResult result) = 0;
};

struct Pool;  // one CURLSH and its use count; freed by the driver (transfer.hpp)

class HttpClient {
 public:
  // `total_timeout_ms` bounds each exchange from start to last byte.
  HttpClient(std::shared_ptr<CurlDriver> driver, long total_timeout_ms);
  // Hands the pool back to the curl thread, which frees it once its last transfer ended.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts one exchange; `done` is completed with the response or a Connection error. Requests
  // that cannot be built complete at once, on the calling thread. Thread-safe.
  void start(HttpRequest request, std::unique_ptr<HttpCompletion> done);

  // Texts that no error message taken from this pool's answers may carry (the profile's password
  // and registration token). Set once, before the client is shared; read-only afterwards.
  void set_secrets(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::shared_ptr<CurlDriver> driver_;
  Pool* pool_;  // freed by the driver after release
  long total_timeout_ms_;
  std::vector<std::string> secrets_;
};

namespace detail {

// Keeps the handler's executor busy while the transfer runs and resumes the handler there.
template <typename Handler>
class HandlerCompletion final : public HttpCompletion {
 public:
  explicit HandlerCompletion(Handler handler)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void complete(HttpResult result) override {
    auto executor = work_.get_executor();
    boost::asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    work_.reset();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace detail

// Runs one exchange on `client`'s pool; completes with HttpResult on the handler's executor.
// `client` must stay alive until the exchange has started (the caller keeps a shared handle).
template <typename CompletionToken>
auto async_request(HttpClient& client, HttpRequest request, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(HttpResult)>(
      [](auto handler, HttpClient* http, HttpRequest req) {
        using Handler = std::decay_t<decltype(handler)>;
        http->start(std::move(req), std::make_unique<detail::HandlerCompletion<Handler>>(std::move(handler)));
      },
      token, &client, std::move(request));
}

}  // namespace roomwell::matrix
