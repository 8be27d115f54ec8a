// HttpClient: builds one easy handle per exchange with the client's settings and hands it to the
// curl thread; turns each ended transfer into its answer or a Connection error.

#include "http_client.hpp"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "curl_driver.hpp"
#include "transfer.hpp"

namespace roomwell::matrix {

Pool::Pool() {
  share = curl_share_init();
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::~Pool() {
  if (share != nullptr) curl_share_cleanup(share);
}

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (headers != nullptr) curl_slist_free_all(headers);
}

void complete(std::unique_ptr<Transfer> t, HttpResult result) {
  auto done = std::move(t->done);
  t.reset();
  done->complete(std::move(result));
}

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (len > kMaxResponseBody - t->response.size()) {
    t->too_large = true;
    return 0;  // any short count ends the transfer with CURLE_WRITE_ERROR
  }
  try {
    t->response.append(data, len);
  } catch (...) {
    return 0;  // no exception may unwind through libcurl
  }
  return len;
}

std::string describe(CURLcode code, const Transfer& t) {
  if (t.too_large) return "response body larger than " + std::to_string(kMaxResponseBody >> 20) + " MiB";
  if (code == CURLE_UNSUPPORTED_PROTOCOL && t.https_only && t.easy != nullptr) {
    // The request itself was https, so the refused protocol came with a redirect.
    char* location = nullptr;  // after a refused redirect: the URL it led to
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &location);
    std::string_view target = location != nullptr ? location : "";
    if (target.starts_with("http:")) {
      return "redirect from https to http refused";
    }
  }
  std::string text = curl_easy_strerror(code);
  std::string detail(t.errbuf, strnlen(t.errbuf, sizeof t.errbuf));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (!detail.empty() && detail != text) text += " (" + detail + ")";
  return text;
}

// Checks that `url` parses as an absolute URL; returns an error text, or empty with `scheme` set.
// libcurl on its own would guess "http://" for a URL without a scheme and so send credentials in
// the clear to a server that was meant to be reached over TLS.
std::string check_url(const std::string& url, std::string& scheme) {
  CURLU* u = curl_url();
  if (u == nullptr) return curl_easy_strerror(CURLE_OUT_OF_MEMORY);
  std::string error;
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    error = std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + " (" + curl_url_strerror(uc) + ")";
  } else {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return error;
}

}  // namespace

void finish(std::unique_ptr<Transfer> t, CURLcode code) {
  if (code != CURLE_OK) {
    auto text = describe(code, *t);
    complete(std::move(t), ServiceError::connection(std::move(text)));
    return;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response{status, std::move(t->response)};
  complete(std::move(t), std::move(response));
}

ConcurrencySetting homeserver_concurrency_from_env() {
  ConcurrencySetting setting;
  const char* v = std::getenv("TAVRO_HOMESERVER_CONCURRENCY");
  if (v == nullptr) return setting;
  std::string_view s(v);
  std::size_t bound = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), bound);
  if (ec != std::errc{} || end != s.data() + s.size() || bound < 1 || bound > kMaxHomeserverConcurrency) {
    setting.refused = std::string(s);
    return setting;
  }
  setting.bound = bound;
  return setting;
}

std::size_t concurrency_bound(const MatrixClient& client) {
  return client.http ? client.http->options().concurrency : kDefaultHomeserverConcurrency;
}

long total_timeout_ms_from_env() {
  const char* v = std::getenv("TAVRO_HTTP_TIMEOUT_SECS");
  if (v == nullptr) return kDefaultTotalTimeoutMs;
  std::string_view s(v);
  long secs = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  if (ec != std::errc{} || end != s.data() + s.size() || secs <= 0 || secs > LONG_MAX / 1000) {
    return kDefaultTotalTimeoutMs;
  }
  return secs * 1000;
}

HttpClient::HttpClient(std::shared_ptr<CurlDriver> driver, HttpClientOptions options)
    : driver_(std::move(driver)), pool_(new Pool), options_(std::move(options)) {}

HttpClient::HttpClient(std::shared_ptr<CurlDriver> driver, long total_timeout_ms)
    : HttpClient(std::move(driver), HttpClientOptions{total_timeout_ms, {}, kDefaultHomeserverConcurrency}) {}

std::vector<std::string> HttpClient::secrets() const {
  std::vector<std::string> all = secrets_;
  std::lock_guard lock(token_mutex_);
  if (!token_secret_.empty()) all.push_back(token_secret_);
  return all;
}

void HttpClient::set_token_secret(std::string token) {
  std::lock_guard lock(token_mutex_);
  token_secret_ = std::move(token);
}

HttpClient::~HttpClient() {
  if (driver_) {
    driver_->release(pool_);
  } else {
    delete pool_;  // no transfer ever ran on it
  }
}

void HttpClient::start(HttpRequest request, std::unique_ptr<HttpCompletion> done) {
  auto t = std::make_unique<Transfer>();
  t->done = std::move(done);
  auto fail = [&t](std::string text) { complete(std::move(t), ServiceError::connection(std::move(text))); };

  if (!driver_) return fail("HTTP client not started");
  std::string scheme;
  if (auto bad = check_url(request.url, scheme); !bad.empty()) return fail(std::move(bad));
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail(curl_easy_strerror(CURLE_FAILED_INIT));

  CURL* e = t->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&rc, e](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  // Only http and https, for the request and for every redirect; once on https, never back to
  // http, which would resend a login or registration body in the clear.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  t->https_only = scheme == "https";
  set(CURLOPT_REDIR_PROTOCOLS_STR, t->https_only ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_pem.empty()) {
    curl_blob blob{options_.ca_pem.data(), options_.ca_pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  // Path segments arrive percent-encoded; libcurl must not fold "." or ".." segments itself.
  set(CURLOPT_PATH_AS_IS, 1L);
  if (t->https_only) {
    // HTTP/2 where the homeserver offers it in ALPN, else HTTP/1.1. A new exchange waits for a
    // connection still being set up to learn whether it multiplexes, rather than open one of its
    // own; once it is known to be HTTP/1.1, each exchange in flight gets a connection. Plain http
    // stays HTTP/1.1: waiting there would only delay the exchanges the bound lets start together.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_PIPEWAIT, 1L);
  }
  if (scheme == "http" && std::getenv("http_proxy") == nullptr) {
    // libcurl reads only the lower-case form for http URLs; the upper-case one is honoured here.
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper != nullptr && *upper != '\0') set(CURLOPT_PROXY, upper);
  }

  switch (request.method) {
    case HttpMethod::Get: set(CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::Post: set(CURLOPT_POST, 1L); break;
    case HttpMethod::Put: set(CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case HttpMethod::Delete: set(CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (request.has_body || (request.method != HttpMethod::Get && request.method != HttpMethod::Delete)) {
    t->body = std::move(request.body);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    set(CURLOPT_POSTFIELDS, t->body.c_str());
  }

  auto add_header = [&t](const std::string& line) {
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (next == nullptr) return false;
    t->headers = next;
    return true;
  };
  bool headers_ok = true;
  if (request.has_body) headers_ok = add_header("Content-Type: application/json");
  if (headers_ok && !request.authorization.empty()) headers_ok = add_header("Authorization: " + request.authorization);
  if (!headers_ok) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (t->headers != nullptr) set(CURLOPT_HTTPHEADER, t->headers);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));

  t->pool = pool_;
  driver_->submit(std::move(t));
}

}  // namespace roomwell::matrix
