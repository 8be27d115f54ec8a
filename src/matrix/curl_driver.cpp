// The curl thread: the multi handle, the queue that feeds it and the loop around curl_multi_poll.

#include "curl_driver.hpp"

#include <pthread.h>

#include <exception>

namespace roomwell::matrix {

namespace {

constexpr const char* kShutDown = "HTTP client shut down";
// Connections each pool's cache may hold, idle or busy: at least the bound, so that a call finds
// its connections again in the next one, and well above what many calls in flight at once use
// (64 at the default bound: 512). Past the limit every connection handed back closes another and
// the next request opens a new one (bench/matrix: 19,000 reconnections for 64 such calls at 256).
constexpr long kMaxCachedConnections = 16 * static_cast<long>(kMaxHomeserverConcurrency);

}  // namespace

CurlDriver::CurlDriver(ThreadStart start) : multi_(curl_multi_init()) {
  if (multi_ == nullptr) {
    failure_ = "HTTP client could not start: " + std::string(curl_multi_strerror(CURLM_OUT_OF_MEMORY));
    return;
  }
  // Each pool's connections live in its share's cache; these limits apply to each such cache.
  // The pool keeps its connections for the next call instead of closing all but a few after each
  // burst (by default the cache holds 4 per transfer still running); idle ones close after 90 s.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  // No cap per host: over HTTP/1.1 a pool opens one connection per exchange in flight, that is up
  // to the bound for one call; a cap would queue concurrent calls of a profile behind each other.
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  // Over HTTP/2 (negotiated per request over https, with CURLOPT_PIPEWAIT) exchanges to one host
  // share a connection, up to the streams the server allows.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  if (!start) start = [](std::function<void()> body) { return std::thread(std::move(body)); };
  try {
    thread_ = start([this] { run(); });
  } catch (const std::exception& e) {
    // Without the thread nothing would ever run a transfer; every exchange fails at once instead.
    failure_ = std::string("HTTP client could not start its thread: ") + e.what();
  }
}

CurlDriver::~CurlDriver() {
  if (multi_ == nullptr) return;
  if (!thread_.joinable()) {
    curl_multi_cleanup(multi_);
    return;
  }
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

void CurlDriver::submit(std::unique_ptr<Transfer> t) { push(Command{std::move(t), nullptr}); }
void CurlDriver::release(Pool* pool) { push(Command{nullptr, pool}); }

void CurlDriver::push(Command c) {
  if (!failure_.empty()) {
    if (c.transfer) complete(std::move(c.transfer), ServiceError::connection(failure_));
    delete c.release;  // no transfer ever ran on it
    return;
  }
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

void CurlDriver::run() {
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
void CurlDriver::wait_for_work() {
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

void CurlDriver::process(Command& c) {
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

void CurlDriver::drain_done() {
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
    finish(std::move(t), code);
    unref(pool);
  }
}

// One transfer of `pool` has ended (or, with `finished` false, the pool was released); frees
// the pool when its client is gone and nothing uses it. The easy handle is already cleaned up,
// so curl_share_cleanup finds the share unused.
void CurlDriver::unref(Pool* pool, bool finished) {
  if (pool == nullptr) return;
  if (finished) --pool->transfers;
  if (pool->released && pool->transfers == 0) delete pool;
}

std::shared_ptr<CurlDriver> start_curl_driver() {
  static std::once_flag once;
  // Not thread-safe in libcurl itself; done once, before the first handle exists.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlDriver>();
}

}  // namespace roomwell::matrix
