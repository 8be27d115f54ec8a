/*
 * Sends one HTTP/1.1 POST per call over a Unix stream socket and returns the parsed answer.
 * Forwarder::forward takes an idle connection or opens one, exchange writes the request and reads
 * the response under a deadline, and the outcome decides whether the connection is kept, dropped
 * or replaced for a second try. The idle list has no lock, so all calls must run on one thread.
 */
#include "forward.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "roomwell/common/os_error.hpp"

namespace roomwell::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;

// The buffer stays with its socket, since a read may take in bytes beyond the current answer.
// timed_out tells a close by the deadline from a failure of the connection.
struct Forwarder::Connection {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor) {}
  Socket socket;
  beast::flat_buffer buffer;
  bool timed_out = false;
};

namespace {

// Operating system errors get the shared errno wording; others, such as end of stream or a parse
// error, carry numbers that are not errno values and use their own message.
std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// FailedBeforeAnswer means no byte of an answer was seen, which is the condition for a second try.
// Failed means part of an answer had arrived.
enum class Outcome { Answered, FailedBeforeAnswer, Failed };

struct Exchange {
  Outcome outcome = Outcome::Failed;
  bool keep = false;
  ForwardResult result;
};

// body and client are references, so the caller must keep them alive until this completes. One
// deadline covers writing and reading together.
asio::awaitable<Exchange> exchange(std::shared_ptr<Forwarder::Connection> conn, const std::string& body,
                                   std::chrono::milliseconds limit, const std::string& client) {
  Exchange ex;
  // The service may take as long as its homeserver calls; past the limit the connection is
  // closed, which ends the pending operation.
  asio::steady_timer deadline(conn->socket.get_executor());
  deadline.expires_after(limit);
  // A weak pointer, so that a waiting timer does not keep a finished connection open.
  std::weak_ptr<Forwarder::Connection> weak = conn;
  deadline.async_wait([weak](error_code ec) {
    // An error here means the timer was cancelled because the exchange ended first.
    if (ec) return;
    if (auto c = weak.lock()) {
      // Set before the close, so the operation that the close wakes up finds the reason already
      // recorded.
      c->timed_out = true;
      error_code ignored;
      c->socket.close(ignored);
    }
  });

  // An empty client leaves its header out. Content-Length counts bytes: a body of {} gives 2.
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: localhost\r\n" +
                           (client.empty() ? std::string() : "X-Tavro-Client: " + client + "\r\n") +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  // Two buffers in one write send head and body in order without copying the body.
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
  auto [write_ec, written] = co_await asio::async_write(conn->socket, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) {
    deadline.cancel();
    ex.outcome = Outcome::FailedBeforeAnswer;
    ex.result.timed_out = conn->timed_out;
    ex.result.error = conn->timed_out ? "no answer in time" : error_text(write_ec);
    co_return ex;
  }

  beast::http::response_parser<beast::http::string_body> parser;
  // Replaces Beast's smaller default limit; an answer beyond 64 MiB ends the read with an error.
  parser.body_limit(Forwarder::kMaxAnswer);
  parser.header_limit(64 * 1024);
  auto [read_ec, got] = co_await beast::http::async_read(conn->socket, conn->buffer, parser,
                                                         asio::as_tuple(asio::use_awaitable));
  (void)got;
  deadline.cancel();
  if (read_ec) {
    // A kept connection that the peer has closed typically ends here with no bytes read, which
    // allows the retry.
    ex.outcome = parser.got_some() ? Outcome::Failed : Outcome::FailedBeforeAnswer;
    ex.result.timed_out = conn->timed_out;
    ex.result.error = conn->timed_out ? "no answer in time" : error_text(read_ec);
    co_return ex;
  }
  auto& message = parser.get();
  ex.outcome = Outcome::Answered;
  // True for HTTP/1.1 unless the answer says "Connection: close".
  ex.keep = message.keep_alive();
  ex.result.reached = true;
  ex.result.status = message.result_int();
  if (auto it = message.find(beast::http::field::content_type); it != message.end()) {
    ex.result.content_type = std::string(it->value());
  }
  ex.result.body = std::move(message.body());
  co_return ex;
}

}  // namespace

Forwarder::Forwarder(std::filesystem::path socket, std::chrono::milliseconds limit)
    : socket_(std::move(socket)), limit_(limit) {}

Forwarder::~Forwarder() = default;

// Makes at most two passes. The body is lent to exchange, not moved, so it is still whole for the
// second one.
asio::awaitable<ForwardResult> Forwarder::forward(std::string body, std::string client) {
  const auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Connection> conn;
    const bool reused = !idle_.empty();
    if (reused) {
      // Takes the connection used last, and removes it from the list so that no concurrent call
      // can pick it too.
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      conn = std::make_shared<Connection>(executor);
      auto [ec] = co_await conn->socket.async_connect(asio::local::stream_protocol::endpoint(socket_.native()),
                                                      asio::as_tuple(asio::use_awaitable));
      // A failed connect is final: reached stays false and the error text says why.
      if (ec) {
        ForwardResult failed;
        failed.error = error_text(ec);
        co_return failed;
      }
    }
    Exchange ex = co_await exchange(conn, body, limit_, client);
    if (ex.outcome == Outcome::Answered) {
      // With 16 connections already idle, this one is not stored and closes when its last owner
      // lets go.
      if (ex.keep && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
      co_return std::move(ex.result);
    }
    // A kept connection may have been closed by the service since (a restart, for one): that
    // request never arrived, so it goes once more on a new connection. The other kept
    // connections date from the same service and go too.
    if (!(reused && ex.outcome == Outcome::FailedBeforeAnswer && !conn->timed_out && attempt == 0)) {
      co_return std::move(ex.result);
    }
    // With the list empty, the next pass must open a new connection, so reused is false and the
    // loop ends there.
    idle_.clear();
  }
}

}  // namespace roomwell::console
