/*
 * Runs a small HTTP server on loopback that answers each parsed request from scripted routes. The
 * constructor binds the port, spawns the accept coroutine and starts the threads that run the
 * io_context. Each accepted connection gets its own coroutine, which loops in serve: read a
 * request, let pick record it and choose a reply, then act on the reply's mode. The public methods
 * run on the caller's thread and meet the coroutines in the routes and recorded requests under
 * mutex_, and in the in-flight counts under flight_mutex_.
 */
#include "roomwell/fakes/fake_homeserver.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "self_signed.hpp"

namespace roomwell::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes co_await return the error code in a tuple instead of throwing, so a client that hangs up
// is a plain branch that ends the coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fatal(const char* what, const boost::system::error_code& ec) {
  std::fprintf(stderr, "FakeHomeserver: %s: %s\n", what, ec.message().c_str());
  std::abort();
}

// Content-Length is taken from the body, so a body of {"a":1} sends 7. The extra headers go out
// exactly as given.
std::string serialize(const Reply& reply, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(http::obsolete_reason(http::int_to_status(reply.status))) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += reply.body;
  return out;
}

}  // namespace

Reply Reply::json(unsigned status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::never_answer() {
  Reply r;
  r.mode = Mode::NeverAnswer;
  return r;
}

Reply Reply::close() {
  Reply r;
  r.mode = Mode::Close;
  return r;
}

Reply Reply::garbage() {
  Reply r;
  r.mode = Mode::Garbage;
  return r;
}

// Callable only on a temporary, so it chains: Reply::json(200, x).one_byte_at_a_time(). It
// overwrites the mode, while the delay is kept.
Reply Reply::one_byte_at_a_time() && {
  mode = Mode::OneByteAtATime;
  return std::move(*this);
}

// The wait comes before the mode is looked at, so Reply::close().after(50ms) closes after 50 ms.
Reply Reply::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The last argument turns parse exceptions off; callers check is_discarded() instead.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

class FakeHomeserver::Impl {
 public:
  // What one key answers with. The queue is used up first; `on` sets either the handler or the
  // fixed reply and clears the other, leaving the queue alone.
  struct Route {
    std::deque<Reply> once;
    std::optional<Reply> fixed;
    Handler handler;
  };

  explicit Impl(Options options) : tls_(options.tls), acceptor_(ioc_) {
    if (tls_) {
      SelfSigned made = make_self_signed("127.0.0.1");
      certificate_pem_ = made.certificate_pem;
      ssl_.emplace(asio::ssl::context::tls_server);
      boost::system::error_code ec;
      ssl_->use_certificate(asio::buffer(made.certificate_pem), asio::ssl::context::pem, ec);
      if (!ec) ssl_->use_private_key(asio::buffer(made.key_pem), asio::ssl::context::pem, ec);
      if (ec) fatal("TLS set-up", ec);
    }
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, so servers running side by side do not collide; the
    // real number is read back after listening.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fatal("listen", ec);
    port_ = acceptor_.local_endpoint().port();
    default_ = Reply::json(404, {{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized request"}});
    // Spawned before the threads start, because run() returns at once when the io_context has no
    // work. The pending accept then keeps it busy.
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    // A thread count of 0 still gives one thread.
    for (unsigned i = 0; i < std::max(options.threads, 1u); ++i) {
      threads_.emplace_back([this] {
        // Linux allows 15 characters here and this name has exactly 15; a longer one would be
        // refused.
        pthread_setname_np(pthread_self(), "fake-homeserver");
        ioc_.run();
      });
    }
  }

  // stop() makes run() return without waiting for open connections. The joins must finish before
  // the members go, since the threads use them; a handler still running is waited for.
  ~Impl() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  const std::string& certificate_pem() const { return certificate_pem_; }

  // Creates the route when the key is new. `change` runs under the lock, so it must not call
  // anything that takes mutex_ again.
  void set(bool by_target, std::string method, std::string key, std::function<void(Route&)> change) {
    std::lock_guard lock(mutex_);
    change((by_target ? targets_ : paths_)[{std::move(method), std::move(key)}]);
  }
  void set_default(Reply r) {
    std::lock_guard lock(mutex_);
    default_ = std::move(r);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    std::lock_guard flight(flight_mutex_);
    // The peak restarts from the current count, not from zero: with 3 exchanges still open it
    // becomes 3. This is the one place that holds both mutexes, mutex_ first.
    max_in_flight_ = in_flight_;
  }
  std::size_t max_in_flight() const {
    std::lock_guard lock(flight_mutex_);
    return max_in_flight_;
  }
  std::size_t connection_count() const { return connections_.load(); }
  std::size_t failed_handshakes() const { return failed_handshakes_.load(); }

 private:
  // Records the request and picks its reply. A handler runs outside the lock, so it may call
  // the accessors.
  Reply pick(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      // GET /sync?since=1 is looked up with its query in targets_, then as /sync in paths_. A
      // target route whose queue has run out and that has nothing else falls through to the path
      // route.
      for (auto* table : {&targets_, &paths_}) {
        const std::string& key = table == &targets_ ? request.target : request.path;
        auto it = table->find({request.method, key});
        if (it == table->end()) continue;
        Route& route = it->second;
        if (!route.once.empty()) {
          Reply r = std::move(route.once.front());
          route.once.pop_front();
          return r;
        }
        if (route.handler) {
          // Copied so that it can be called after the lock is released, even if another thread
          // replaces the route meanwhile.
          handler = route.handler;
          break;
        }
        if (route.fixed) return *route.fixed;
      }
      if (!handler) return default_;
    }
    // Runs on a serving thread, so a handler that blocks holds up every connection when there is
    // one thread. With more threads it may be called concurrently.
    return handler(request);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      // Only a cancelled accept ends the loop; after another error it accepts again.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Counted before the handshake, so a connection whose TLS fails is included.
      ++connections_;
      boost::system::error_code ignored;
      // Without this, Nagle's algorithm could merge the small writes of OneByteAtATime. A failure
      // changes only timing, so it is ignored.
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls_) {
        asio::co_spawn(ioc_, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(ioc_, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }

  // Taking the socket by value keeps it in this frame while serve works on a reference to it.
  asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve(socket); }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) {
      ++failed_handshakes_;
      co_return;
    }
    co_await serve(stream);
  }

  // Shared by plain and TLS streams. Returning from here ends the caller's frame, which destroys
  // the stream and so closes the connection.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Lives across requests because a read may take in the start of the next pipelined one.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      // This is 64 MiB, well above Beast's default for requests. A larger body fails the read and
      // ends the connection with the request unrecorded.
      parser.body_limit(64u << 20);
      // The header is read alone so that an Expect field can be answered before the body is
      // awaited. A client closing an idle connection also ends here.
      auto [header_ec, header_n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
      if (header_ec) co_return;
      // Beast leaves the interim answer to us; libcurl waits for it before sending a large body.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [continue_ec, continue_n] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
        if (continue_ec) co_return;
      }
      if (!parser.is_done()) {
        auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
        if (body_ec) co_return;
      }
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // For /a?b=1 the '?' is at 2, giving /a; without one, find returns npos and the whole target
      // is kept.
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.body = message.body();
      const bool keep_alive = message.keep_alive();

      // The exchange counts as in flight from its request until its answer is written or the
      // connection ends, whatever a scripted handler does.
      struct InFlight {
        Impl* impl;
        explicit InFlight(Impl* i) : impl(i) {
          std::lock_guard lock(impl->flight_mutex_);
          if (++impl->in_flight_ > impl->max_in_flight_) impl->max_in_flight_ = impl->in_flight_;
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        // Runs at the end of each loop round as well as on co_return, so an idle keep-alive
        // connection is not counted.
        ~InFlight() {
          std::lock_guard lock(impl->flight_mutex_);
          --impl->in_flight_;
        }
      } in_flight{this};
      Reply reply = pick(request);
      if (reply.delay.count() > 0) {
        // The timer suspends this coroutine only; its thread goes on serving other connections.
        asio::steady_timer timer(stream.get_executor(), reply.delay);
        auto [timer_ec] = co_await timer.async_wait(kNoThrow);
        if (timer_ec) co_return;
      }
      switch (reply.mode) {
        case Reply::Mode::NeverAnswer: {
          // Hold the connection until the client gives up.
          char sink[512];
          // Whatever else the client sends is thrown away, so later requests on this connection
          // are never recorded.
          for (;;) {
            auto [read_ec, read_n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
            if (read_ec) co_return;
          }
        }
        case Reply::Mode::Close:
          co_return;
        case Reply::Mode::Garbage: {
          static const char kBytes[] = "\x01\x02 this is not HTTP \xff\xfe\r\n\r\n";
          // The length is given explicitly, less the literal's terminating null.
          static const std::string kGarbage(kBytes, sizeof kBytes - 1);
          auto written = co_await asio::async_write(stream, asio::buffer(kGarbage), kNoThrow);
          (void)written;  // closing next, whatever happened
          co_return;
        }
        case Reply::Mode::OneByteAtATime: {
          const std::string out = serialize(reply, keep_alive);
          // c lives in the coroutine frame, so its address stays valid until the write completes.
          for (char c : out) {
            auto [byte_ec, byte_n] = co_await asio::async_write(stream, asio::buffer(&c, 1), kNoThrow);
            if (byte_ec) co_return;
          }
          break;
        }
        case Reply::Mode::Normal: {
          const std::string out = serialize(reply, keep_alive);
          auto [write_ec, write_n] = co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
          if (write_ec) co_return;
          break;
        }
      }
      if (!keep_alive) co_return;
    }
  }

  // Coroutine frames still pending are destroyed with the io_context; the TLS context their
  // streams use is declared before it so that it goes after them.
  bool tls_;
  std::optional<asio::ssl::context> ssl_;
  // Pending frames count themselves out when destroyed, so these outlive the io_context too.
  mutable std::mutex flight_mutex_;
  std::size_t in_flight_ = 0;      // guarded by flight_mutex_
  std::size_t max_in_flight_ = 0;  // guarded by flight_mutex_
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::string certificate_pem_;

  // Members from here on are already gone when the io_context destroys leftover frames, so
  // destructors of locals in those frames may use only what is declared above it.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> paths_;    // guarded by mutex_
  std::map<std::pair<std::string, std::string>, Route> targets_;  // guarded by mutex_
  Reply default_;                                                 // guarded by mutex_
  std::vector<RecordedRequest> requests_;                         // guarded by mutex_

  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> failed_handshakes_{0};
  std::vector<std::thread> threads_;
};

FakeHomeserver::FakeHomeserver() : FakeHomeserver(Options{}) {}
FakeHomeserver::FakeHomeserver(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
FakeHomeserver::~FakeHomeserver() = default;

std::string FakeHomeserver::url() const { return impl_->url(); }
unsigned short FakeHomeserver::port() const { return impl_->port(); }
std::string FakeHomeserver::certificate_pem() const { return impl_->certificate_pem(); }

void FakeHomeserver::on(std::string method, std::string path, Reply reply) {
  // Capturing by reference works because set runs the lambda before it returns.
  impl_->set(false, std::move(method), std::move(path), [&](Impl::Route& r) {
    r.fixed = std::move(reply);
    r.handler = nullptr;
  });
}

void FakeHomeserver::on(std::string method, std::string path, Handler handler) {
  impl_->set(false, std::move(method), std::move(path), [&](Impl::Route& r) {
    r.handler = std::move(handler);
    r.fixed.reset();
  });
}

void FakeHomeserver::once(std::string method, std::string path, Reply reply) {
  // Appends, so two calls answer the next two matching requests in that order; after that the
  // route's handler or fixed reply applies, or else the default.
  impl_->set(false, std::move(method), std::move(path), [&](Impl::Route& r) { r.once.push_back(std::move(reply)); });
}

void FakeHomeserver::on_target(std::string method, std::string target, Reply reply) {
  impl_->set(true, std::move(method), std::move(target), [&](Impl::Route& r) {
    r.fixed = std::move(reply);
    r.handler = nullptr;
  });
}

void FakeHomeserver::set_default(Reply reply) { impl_->set_default(std::move(reply)); }

std::vector<RecordedRequest> FakeHomeserver::requests() const { return impl_->requests(); }

std::vector<RecordedRequest> FakeHomeserver::requests(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Works on a copy of the record, so moving entries out leaves the server's own list whole.
  for (auto& r : impl_->requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeHomeserver::clear_requests() { impl_->clear_requests(); }
std::size_t FakeHomeserver::connection_count() const { return impl_->connection_count(); }
std::size_t FakeHomeserver::max_in_flight() const { return impl_->max_in_flight(); }
std::size_t FakeHomeserver::failed_handshakes() const { return impl_->failed_handshakes(); }

}  // namespace roomwell::fakes
