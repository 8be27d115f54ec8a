// libcurl multi interface on a thread of its own. Callers on any thread hand transfers over
// through a locked queue and curl_multi_wakeup (the only multi call that is safe from another
// thread); the curl thread adds and removes every easy handle, runs curl_multi_poll and
// hands each result back through the transfer's HttpCompletion.

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "http_client.hpp"

namespace roomwell::matrix {

// One connection pool: easy handles that share it reuse each other's connections, DNS answers
// and TLS sessions. Touched only on the curl thread once created.
struct Pool {
  CURLSH* share = nullptr;
  std::size_t transfers = 0;  // transfers added and not yet finished
  bool released = false;      // the HttpClient is gone

  Pool() {
    share = curl_share_init();
    if (share == nullptr) return;  // transfers then use the multi handle's own pool
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

namespace {

// Per-transfer state; its address is the easy handle's CURLOPT_PRIVATE and the write
// callback's user data, so it never moves.
struct Transfer {
  Transfer() = default;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;  // CURLOPT_POSTFIELDS points here
  std::string response;
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  Pool* pool = nullptr;
  std::unique_ptr<HttpCompletion> done;
};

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
  std::string text = curl_easy_strerror(code);
  std::string detail(t.errbuf, strnlen(t.errbuf, sizeof t.errbuf));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (!detail.empty() && detail != text) text += " (" + detail + ")";
  return text;
}

void complete(std::unique_ptr<Transfer> t, HttpResult result) {
  auto done = std::move(t->done);
  t.reset();
  done->complete(std::move(result));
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

class CurlDriver {
 public:
  CurlDriver() : multi_(curl_multi_init()) {
    if (multi_ != nullptr) thread_ = std::thread([this] { run(); });
  }

  ~CurlDriver() {
    if (multi_ == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    pending_.store(true);
    curl_multi_wakeup(multi_);
    thread_.join();
    // The thread is gone: what is left is finished here, failing every open exchange.
    std::vector<Command> left;
    left.swap(queue_);
    for (auto& c : left) process(c);
    while (!active_.empty()) {
      auto node = active_.extract(active_.begin());
      curl_multi_remove_handle(multi_, node.key()->easy);
      Pool* pool = node.mapped()->pool;
      complete(std::move(node.mapped()), ServiceError::connection(kShutDown));
      unref(pool);
    }
    curl_multi_cleanup(multi_);
  }

  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  void submit(std::unique_ptr<Transfer> t) { push(Command{std::move(t), nullptr}); }
  void release(Pool* pool) { push(Command{nullptr, pool}); }

 private:
  static constexpr const char* kShutDown = "HTTP client shut down";
  // How long the curl thread keeps checking for work before it sleeps. A coroutine that has
  // just been resumed usually sends its next request within a few microseconds, and waking a
  // sleeping thread costs tens of them here; the spin saves that wake-up on both the request and
  // the answer side. Idle, it costs this much CPU once per poll timeout.
  static constexpr std::chrono::microseconds kSpinBeforeSleep{50};

  struct Command {
    std::unique_ptr<Transfer> transfer;  // a transfer to add, or
    Pool* release = nullptr;             // a pool whose HttpClient is gone
  };

  void push(Command c) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        // A non-empty queue already has a wake-up pending.
        wake = queue_.empty();
        queue_.push_back(std::move(c));
        c = Command{};
      }
    }
    // Paired with wait_for_work: either this sees the thread spinning (it will find pending_),
    // or the thread sees pending_ after it stopped spinning; neither can miss the other.
    pending_.store(true);
    if (wake && spinning_.load()) wake = false;
    if (c.transfer) {
      complete(std::move(c.transfer), ServiceError::connection(kShutDown));
      return;
    }
    if (c.release != nullptr) delete c.release;  // no transfer can use it any more
    if (wake) curl_multi_wakeup(multi_);
  }

  void run() {
    pthread_setname_np(pthread_self(), "tavro-curl");
    std::vector<Command> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        pending_.store(false);
        batch.swap(queue_);
      }
      try {
        for (auto& c : batch) process(c);
        batch.clear();
        int running = 0;
        curl_multi_perform(multi_, &running);
        drain_done();
        wait_for_work();
      } catch (...) {
        // Nothing here throws by design (only allocation could); keep serving the others.
        batch.clear();
      }
    }
  }

  // Returns when a command is queued, a socket is ready or one of curl's timers is due.
  void wait_for_work() {
    int fds = 0;
    spinning_.store(true);
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    while (std::chrono::steady_clock::now() < until) {
      if (pending_.load()) {
        spinning_.store(false);
        return;
      }
      curl_multi_poll(multi_, nullptr, 0, 0, &fds);
      if (fds > 0) {
        spinning_.store(false);
        return;
      }
    }
    spinning_.store(false);
    if (pending_.load()) return;  // pushed while we spun, without a wake-up
    // Returns early on socket activity, on curl's own timers and on curl_multi_wakeup.
    curl_multi_poll(multi_, nullptr, 0, 1000, &fds);
  }

  void process(Command& c) {
    if (c.release != nullptr) {
      c.release->released = true;
      unref(c.release, /*finished=*/false);
      return;
    }
    Transfer* t = c.transfer.get();
    if (t->pool != nullptr && t->pool->share != nullptr) curl_easy_setopt(t->easy, CURLOPT_SHARE, t->pool->share);
    if (t->pool != nullptr) ++t->pool->transfers;
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    if (mc != CURLM_OK) {
      Pool* pool = t->pool;
      complete(std::move(c.transfer), ServiceError::connection(curl_multi_strerror(mc)));
      unref(pool);
      return;
    }
    active_.emplace(t, std::move(c.transfer));
  }

  void drain_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      const CURLcode code = m->data.result;  // `m` dies with the remove below
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      curl_multi_remove_handle(multi_, easy);
      auto node = active_.extract(reinterpret_cast<Transfer*>(priv));
      if (node.empty()) continue;
      std::unique_ptr<Transfer> t = std::move(node.mapped());
      Pool* pool = t->pool;
      if (code != CURLE_OK) {
        auto text = describe(code, *t);
        complete(std::move(t), ServiceError::connection(std::move(text)));
      } else {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        HttpResponse response{status, std::move(t->response)};
        complete(std::move(t), std::move(response));
      }
      unref(pool);
    }
  }

  // One transfer of `pool` has ended (or, with `finished` false, the pool was released); frees
  // the pool when its client is gone and nothing uses it. The easy handle is already cleaned up,
  // so curl_share_cleanup finds the share unused.
  void unref(Pool* pool, bool finished = true) {
    if (pool == nullptr) return;
    if (finished) --pool->transfers;
    if (pool->released && pool->transfers == 0) delete pool;
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Command> queue_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::atomic<bool> pending_{false};   // a command was queued since the last swap
  std::atomic<bool> spinning_{false};  // the curl thread is checking pending_ without sleeping
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active_;  // curl thread only
  std::thread thread_;
};

std::shared_ptr<CurlDriver> start_curl_driver() {
  static std::once_flag once;
  // Not thread-safe in libcurl itself; done once, before the first handle exists.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlDriver>();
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

HttpClient::HttpClient(std::shared_ptr<CurlDriver> driver, long total_timeout_ms)
    : driver_(std::move(driver)), pool_(new Pool), total_timeout_ms_(total_timeout_ms) {}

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
  // Only http and https, for the request and for every redirect.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, total_timeout_ms_);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Path segments arrive percent-encoded; libcurl must not fold "." or ".." segments itself.
  set(CURLOPT_PATH_AS_IS, 1L);
  if (scheme == "http" && std::getenv("http_proxy") == nullptr) {
    // libcurl reads only the lower-case form for http URLs; the upper-case one is honoured here.
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper != nullptr && *upper != '\0') set(CURLOPT_PROXY, upper);
  }

  switch (request.method) {
    case HttpMethod::Get: set(CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::Post: set(CURLOPT_POST, 1L); break;
    case HttpMethod::Put: set(CURLOPT_CUSTOMREQUEST, "PUT"); break;
  }
  if (request.has_body || request.method != HttpMethod::Get) {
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
