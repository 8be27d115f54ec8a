/*
 * Carries one HTTP POST over a Unix-domain socket as a coroutine and reports how it ended as a
 * PostOutcome. A call takes the last idle connection or opens a new one, writes a hand-built head
 * and the body, then reads the answer through Beast's parser. One timer per connection bounds
 * first the connect and then the exchange by closing the socket. A connection returns to idle_
 * only after a complete answer that allows keep-alive. idle_ has no lock and relies on the
 * one-thread rule.
 */
#include "roomwell/socket_client/rpc_connection.hpp"

#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace roomwell::socket_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

struct RpcConnection::Connection {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor), deadline(executor) {}
  Socket socket;
  // Stays with the socket between calls, since a read may take in more bytes than the answer it
  // was for.
  beast::flat_buffer buffer;
  asio::steady_timer deadline;
  bool timed_out = false;

  // Past `at`, the socket is closed, which ends whatever operation is pending on it.
  void close_at(Clock::time_point at, const std::shared_ptr<Connection>& self) {
    timed_out = false;
    deadline.expires_at(at);
    // The handler holds a weak pointer, so a pending timer does not keep a dropped connection
    // open.
    std::weak_ptr<Connection> weak = self;
    deadline.async_wait([weak](const error_code& ec) {
      // Cancelling or re-arming the timer ends the old wait with an error; that deadline no longer
      // counts.
      if (ec) return;
      if (auto c = weak.lock()) {
        // Set before the close, so that the resumed coroutine can tell a passed limit from a
        // failed connection.
        c->timed_out = true;
        error_code ignored;
        c->socket.close(ignored);
      }
    });
  }
};

namespace {

PostOutcome failed(PostOutcome::Kind kind, error_code ec) {
  PostOutcome out;
  out.kind = kind;
  out.error = ec;
  return out;
}

}  // namespace

RpcConnection::RpcConnection(asio::any_io_executor executor, std::filesystem::path socket, ClientLimits limits)
    : executor_(std::move(executor)), socket_(std::move(socket)), limits_(limits) {}

RpcConnection::~RpcConnection() = default;

asio::awaitable<PostOutcome> RpcConnection::post(std::string body,
                                                 std::vector<std::pair<std::string, std::string>> headers,
                                                 std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::string head = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Connection> conn;
    const bool reused = !idle_.empty();
    if (reused) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // sun_path must also hold the terminating null, hence >=. Asio's endpoint constructor would
      // throw for a longer path.
      if (socket_.native().size() >= sizeof(sockaddr_un::sun_path)) {
        co_return failed(PostOutcome::Kind::Unreachable, error_code(ENAMETOOLONG, boost::system::generic_category()));
      }
      conn = std::make_shared<Connection>(executor_);
      // Counted from the start of the call, so a second attempt gains no time: a limit of 2 s with
      // max_connect at 10 s leaves 2 s.
      conn->close_at(std::min(deadline, start + limits_.max_connect), conn);
      auto [ec] = co_await conn->socket.async_connect(asio::local::stream_protocol::endpoint(socket_.native()),
                                                      asio::as_tuple(asio::use_awaitable));
      conn->deadline.cancel();
      if (ec) co_return failed(PostOutcome::Kind::Unreachable, conn->timed_out ? asio::error::timed_out : ec);
    }

    conn->close_at(deadline, conn);
    // Both buffers point into the coroutine's own strings, which stay unchanged for a second
    // attempt.
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    auto [write_ec, written] = co_await asio::async_write(conn->socket, request, asio::as_tuple(asio::use_awaitable));
    (void)written;
    error_code read_ec = write_ec;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(limits_.max_answer);
    parser.header_limit(64 * 1024);
    if (!write_ec) {
      auto [ec, got] = co_await beast::http::async_read(conn->socket, conn->buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
      (void)got;
      read_ec = ec;
    }
    conn->deadline.cancel();
    if (read_ec) {
      // Tested first: the closed socket's own error would otherwise pass for Broken or start a
      // second attempt.
      if (conn->timed_out) co_return failed(PostOutcome::Kind::NoAnswer, asio::error::timed_out);
      if (read_ec == beast::http::error::body_limit) co_return failed(PostOutcome::Kind::TooLarge, read_ec);
      // A kept connection the service closed meanwhile (a restart, for one): the request never
      // arrived, so it goes once more on a new connection. The other kept ones go too.
      if (reused && attempt == 0 && !parser.got_some()) {
        // Nothing suspends between this and the next idle_.empty(), so the second pass connects
        // anew and the loop ends there at the latest.
        idle_.clear();
        continue;
      }
      co_return failed(PostOutcome::Kind::Broken, read_ec);
    }

    auto& message = parser.get();
    PostOutcome out;
    out.kind = PostOutcome::Kind::Answered;
    out.status = message.result_int();
    if (auto it = message.find(beast::http::field::content_type); it != message.end()) {
      out.content_type = std::string(it->value());
    }
    out.body = std::move(message.body());
    if (message.keep_alive() && idle_.size() < limits_.max_idle) idle_.push_back(std::move(conn));
    co_return out;
  }
}

}  // namespace roomwell::socket_client
