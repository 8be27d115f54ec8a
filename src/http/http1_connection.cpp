#include "http1_connection.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace roomwell::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadSize = 16 * 1024;
// Bodies up to this size are copied behind the head so the answer leaves in one buffer.
constexpr std::size_t kCopyBodyLimit = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Fills a Request straight from Beast's callbacks, so no intermediate fields container is built.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  int version() const { return version_; }
  int host_count() const { return host_count_; }
  bool expects_continue() const { return expects_continue_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.headers.reserve(8);
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value, error_code&) override {
    if (header_done_) return;  // chunked trailers are not request headers
    if (field == bhttp::field::host) {
      ++host_count_;
    } else if (field == bhttp::field::expect) {
      expects_continue_ = beast::iequals(value, "100-continue");
    }
    request_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override { header_done_ = true; }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    request_.body.append(data.data(), data.size());
    return data.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    request_.body.append(data.data(), data.size());
    return data.size();
  }

  void on_finish_impl(error_code&) override {}

  Request& request_;
  int version_ = 11;
  int host_count_ = 0;
  bool expects_continue_ = false;
  bool header_done_ = false;
};

enum class ConnectionHeader { None, KeepAlive, Close };

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

// Status line and headers of `response` into `out`; returns whether the body is to be sent.
bool serialize_head(std::string& out, const Response& response, bool head_request, ConnectionHeader connection) {
  unsigned status = response.status;
  if (status < 200 || status > 999) status = 500;
  out.assign("HTTP/1.1 ");
  append_number(out, status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (is_server_managed_header(name)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  const bool body_allowed = status != 204 && status != 304;
  if (body_allowed) {
    out += "content-length: ";
    append_number(out, response.body.size());
    out += "\r\n";
  }
  if (connection == ConnectionHeader::Close) {
    out += "connection: close\r\n";
  } else if (connection == ConnectionHeader::KeepAlive) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
  return body_allowed && !head_request && !response.body.empty();
}

bool is_io_error(const error_code& ec) { return ec.category() != error_code(bhttp::error::need_more).category(); }

// Feeds the parser what `buffer` holds. Gives need_more when the header (`header_only`) or the
// whole message needs more input, nothing once it is parsed, else the parser's error.
error_code feed(beast::flat_buffer& buffer, RequestParser& parser, bool header_only) {
  while (buffer.size() > 0) {
    error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && ec != bhttp::error::need_more) return ec;
    if (header_only ? parser.is_header_done() : parser.is_done()) return {};
    if (ec || used == 0) break;
  }
  return bhttp::error::need_more;
}

// Feeds the parser after a read that ended with `read_ec` (its bytes are in `buffer`); need_more
// asks for another read. End of input before the first byte of a message gives
// asio::error::eof; later it gives Beast's partial_message.
error_code take_read(error_code read_ec, beast::flat_buffer& buffer, RequestParser& parser, bool header_only) {
  if (read_ec == asio::error::eof) {
    if (!parser.got_some()) return read_ec;
    error_code eof_ec;
    parser.put_eof(eof_ec);
    if (!eof_ec && parser.is_done()) return {};
    return eof_ec ? eof_ec : error_code(bhttp::error::partial_message);
  }
  if (read_ec) return read_ec;
  return feed(buffer, parser, header_only);
}

template <typename Socket>
class Http1Connection {
 public:
  Http1Connection(Socket& socket, beast::flat_buffer& buffer, const Handler& handler, const ServerOptions& options,
                  ConnectionControl& control, Watchdog<Socket>* watchdog, bool input_ended)
      : socket_(socket),
        buffer_(buffer),
        handler_(handler),
        options_(options),
        control_(control),
        watchdog_(watchdog),
        input_ended_(input_ended) {}

  // One request and its answer per turn. The common path (a request that arrives whole, an
  // answer the socket takes at once) awaits only the socket and the handler: every coroutine
  // frame costs an allocation and a resumption per request.
  asio::awaitable<void> run() {
    for (;;) {
      if (control_.stop_asked) {
        close();
        co_return;
      }
      // Bytes of a pipelined request are here already: it is in progress.
      control_.busy = buffer_.size() > 0;
      arm(buffer_.size() > 0 ? options_.head_timeout : options_.idle_timeout);
      head_clock_started_ = buffer_.size() > 0;
      Request request;
      RequestParser parser(request);
      parser.header_limit(static_cast<std::uint32_t>(
          std::min<std::size_t>(options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
      parser.body_limit(options_.max_body);

      error_code header_ec = feed(buffer_, parser, true);
      while (header_ec == bhttp::error::need_more) {
        error_code read_ec = asio::error::eof;
        std::size_t n = 0;
        if (!input_ended_) {
          auto [ec, got] =
              co_await socket_.async_read_some(buffer_.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
          read_ec = ec;
          n = got;
        }
        header_ec = after_read(read_ec, n, parser, true);
        // A head that did not come whole with its first bytes must be complete in head_timeout.
        if (n > 0 && !head_clock_started_ && header_ec == bhttp::error::need_more) {
          head_clock_started_ = true;
          arm(options_.head_timeout);
        }
      }
      if (timed_out()) co_return;
      // Closed between requests; a reset there too (the client left with our last answer unread);
      // or closed by a stopping listener.
      if (header_ec == asio::error::eof || (header_ec == asio::error::connection_reset && !parser.got_some()) ||
          header_ec == asio::error::operation_aborted) {
        close();
        co_return;
      }
      if (header_ec && header_ec != bhttp::error::body_limit) {
        if (is_io_error(header_ec)) {
          log_connection_error(error_text(header_ec));
          close();
          co_return;
        }
        const unsigned status = header_ec == bhttp::error::header_limit ? 431 : 400;
        co_await reject(status, header_ec.message());
        co_return;
      }
      if (parser.host_count() > 1 || (parser.version() >= 11 && parser.host_count() == 0)) {
        co_await reject(400, parser.host_count() > 1 ? "multiple Host headers" : "missing Host header");
        co_return;
      }
      const bool head_request = request.method == "HEAD";
      std::size_t body_limit = options_.max_body;
      if (options_.on_head) {
        HeadVerdict verdict = options_.on_head(request);
        if (verdict.answer) {
          co_await answer_and_close(*verdict.answer, head_request);
          co_return;
        }
        body_limit = std::min(verdict.max_body, options_.max_body);
      }
      // The parser stops before the end of the head when its own limit is crossed; only a
      // finished head has a length to read.
      bool too_large = header_ec == bhttp::error::body_limit;
      if (!too_large) {
        const auto length = parser.content_length();
        too_large = length && *length > body_limit;
      }
      if (too_large) {
        co_await answer_body_failure(std::move(request), head_request, BodyStatus::TooLarge, {});
        co_return;
      }
      parser.body_limit(body_limit);
      if (!parser.is_done()) arm(options_.idle_timeout);

      if (!parser.is_done()) {
        if (parser.version() >= 11 && parser.expects_continue()) {
          const error_code ec = co_await write_all(socket_, asio::buffer(kContinue), {});
          if (ec) {
            log_connection_error(error_text(ec));
            close();
            co_return;
          }
        }
        parser.eager(true);
        error_code body_ec = feed(buffer_, parser, false);
        while (body_ec == bhttp::error::need_more) {
          error_code read_ec = asio::error::eof;
          std::size_t n = 0;
          if (!input_ended_) {
            auto [ec, got] =
                co_await socket_.async_read_some(buffer_.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
            read_ec = ec;
            n = got;
          }
          body_ec = after_read(read_ec, n, parser, false);
        }
        if (timed_out()) co_return;
        if (body_ec == bhttp::error::body_limit) {
          co_await answer_body_failure(std::move(request), head_request, BodyStatus::TooLarge, {});
          co_return;
        }
        if (body_ec) {
          std::string reason = body_ec == asio::error::eof ? "partial message" : error_text(body_ec);
          co_await answer_body_failure(std::move(request), head_request, BodyStatus::ReadError, std::move(reason));
          co_return;
        }
      }

      const bool keep_alive = parser.keep_alive() && !control_.stop_asked;
      ConnectionHeader connection = ConnectionHeader::None;
      if (!keep_alive) {
        connection = ConnectionHeader::Close;
      } else if (parser.version() == 10) {
        connection = ConnectionHeader::KeepAlive;
      }
      // Waiting for our own answer is not the client's idleness.
      if (watchdog_) watchdog_->lift();
      // A client that half-closed its side still waits for the answer; only a hang-up counts.
      request.client_gone = [this] { return peer_hung_up(socket_); };
      // call_handler's work, without its frame.
      Response response;
      try {
        Response answer = co_await handler_(std::move(request));
        response = std::move(answer);
      } catch (const std::exception& e) {
        response = handler_failure(e.what());
      } catch (...) {
        response = handler_failure("unknown exception");
      }
      asio::const_buffer head;
      asio::const_buffer body;
      prepare(response, head_request, connection, head, body);
      error_code write_ec;
      if (!write_now(socket_, head, body, write_ec)) {
        const std::array<asio::const_buffer, 2> rest{head, body};
        auto [ec, n] = co_await asio::async_write(socket_, rest, asio::as_tuple(asio::use_awaitable));
        write_ec = write_outcome(ec, n, head.size() + body.size());
      }
      control_.busy = false;
      if (write_ec) {
        // A stopping listener may have closed the connection after its grace time.
        if (!control_.stop_asked) log_connection_error(error_text(write_ec));
        close();
        co_return;
      }
      if (!keep_alive || control_.stop_asked) {
        co_await finish();
        co_return;
      }
    }
  }

 private:
  // Takes the outcome of one read of `n` bytes into buffer_.prepare() and feeds the parser;
  // need_more asks for another read. Once the end of input has been read, `input_ended_` is set
  // and the socket is not read again: Asio's edge-triggered reactor would never complete a
  // second read after it.
  error_code after_read(error_code read_ec, std::size_t n, RequestParser& parser, bool header_only) {
    if (read_ec == asio::error::eof) input_ended_ = true;
    if (!read_ec) buffer_.commit(n);
    if (n > 0) control_.busy = true;
    return take_read(read_ec, buffer_, parser, header_only);
  }

  // The answer as `head` and `body` buffers; a small body is copied behind the head so the
  // answer leaves in one buffer.
  void prepare(const Response& response, bool head_request, ConnectionHeader connection, asio::const_buffer& head,
               asio::const_buffer& body) {
    const bool with_body = serialize_head(out_, response, head_request, connection);
    body = asio::const_buffer();
    if (with_body && response.body.size() <= kCopyBodyLimit) {
      out_ += response.body;
    } else if (with_body) {
      body = asio::buffer(response.body);
    }
    head = asio::buffer(out_);
  }

  asio::awaitable<error_code> send(const Response& response, bool head_request, ConnectionHeader connection) {
    asio::const_buffer head;
    asio::const_buffer body;
    prepare(response, head_request, connection, head, body);
    error_code ec = co_await write_all(socket_, head, body);
    co_return ec;
  }

  void arm(std::chrono::milliseconds limit) {
    if (watchdog_) watchdog_->arm(limit);
  }

  // The connection outlived a time limit and was closed: it ends without a word.
  bool timed_out() {
    if (!watchdog_ || !watchdog_->fired()) return false;
    close();
    return true;
  }

  // The listener's head check answered: that answer, then the end of the connection.
  asio::awaitable<void> answer_and_close(const Response& response, bool head_request) {
    if (watchdog_) watchdog_->lift();
    const error_code ec = co_await send(response, head_request, ConnectionHeader::Close);
    if (ec) log_connection_error(error_text(ec));
    co_await finish();
  }

  // The request is malformed: answer it ourselves, log, and end the connection.
  asio::awaitable<void> reject(unsigned status, std::string reason) {
    Response response;
    response.status = status;
    const error_code ec = co_await send(response, false, ConnectionHeader::Close);
    (void)ec;  // the client may be gone already; the reason below is what ended the connection
    log_connection_error(reason);
    co_await finish();
  }

  // The body could not be taken whole: the handler still answers (a 413 or 400 of its own
  // choosing), then the connection ends, since the rest of the body is unread.
  asio::awaitable<void> answer_body_failure(Request request, bool head_request, BodyStatus status,
                                            std::string reason) {
    std::string().swap(request.body);
    request.body_status = status;
    request.body_error = reason;
    Response response = co_await call_handler(handler_, std::move(request));
    const error_code ec = co_await send(response, head_request, ConnectionHeader::Close);
    if (status == BodyStatus::ReadError) {
      log_connection_error(reason);
    } else if (ec) {
      log_connection_error(error_text(ec));
    }
    co_await finish();
  }

  void close() {
    error_code ec;
    socket_.close(ec);
  }

  // Ends the connection after an answer: drains what the client may still send, or closes at
  // once when its input has ended (nothing is left unread, and a read would never complete).
  asio::awaitable<void> finish() {
    if (input_ended_) {
      error_code ec;
      socket_.shutdown(Socket::shutdown_send, ec);
      close();
      co_return;
    }
    co_await drain_and_close(socket_);
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  const Handler& handler_;
  const ServerOptions& options_;
  ConnectionControl& control_;
  Watchdog<Socket>* watchdog_;
  std::string out_;  // reused for every answer of the connection
  bool head_clock_started_ = false;  // the head time limit runs for the request being read
  bool input_ended_;  // the end of input has been read
};

}  // namespace

template <typename Socket>
asio::awaitable<void> serve_http1(Socket& socket, beast::flat_buffer& buffer, const Handler& handler,
                                  const ServerOptions& options, ConnectionControl& control, Watchdog<Socket>* watchdog,
                                  bool input_ended) {
  Http1Connection<Socket> connection(socket, buffer, handler, options, control, watchdog, input_ended);
  co_await connection.run();
}

template asio::awaitable<void> serve_http1<UnixSocket>(UnixSocket&, beast::flat_buffer&, const Handler&,
                                                       const ServerOptions&, ConnectionControl&, Watchdog<UnixSocket>*,
                                                       bool);
template asio::awaitable<void> serve_http1<TcpSocket>(TcpSocket&, beast::flat_buffer&, const Handler&,
                                                      const ServerOptions&, ConnectionControl&, Watchdog<TcpSocket>*,
                                                      bool);

}  // namespace roomwell::http::detail
