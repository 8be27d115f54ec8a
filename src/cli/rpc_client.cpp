#include "rpc_client.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <sys/stat.h>
#include <sys/un.h>

namespace roomwell::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

// Admin-mode listings of a large homeserver are big, but not this big.
constexpr std::size_t kMaxAnswerBytes = 256u * 1024 * 1024;
constexpr auto kMaxConnectTime = std::chrono::seconds(10);

CallOutcome unreachable(std::string reason) {
  CallOutcome out;
  out.kind = CallOutcome::Kind::Unreachable;
  out.message = std::move(reason);
  return out;
}

// Why nothing answered at `socket`: what the path is, else the system's word for the failure.
std::string connect_reason(const std::filesystem::path& socket, const error_code& ec) {
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  if (ec.category() == boost::system::system_category()) return std::strerror(ec.value());
  return ec.message();
}

std::string read_reason(const error_code& ec) {
  if (ec == http::error::body_limit) return "the answer is larger than 256 MiB";
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return "the connection closed before a whole answer came";
  }
  if (ec.category() == boost::system::system_category()) return std::strerror(ec.value());
  return "the answer is not HTTP (" + ec.message() + ")";
}

}  // namespace

// The connection is kept between calls: `status` makes several in a row. Every operation is
// asynchronous on a private io_context that runs only until the call's deadline, so a service
// that never answers costs the timeout and no more; libcurl is not needed for one local
// HTTP/1.1 exchange, and leaving it out saves the start-up of its thirty-odd libraries.
struct RpcClient::Handle {
  asio::io_context io{1};
  std::optional<Socket> socket;
  beast::flat_buffer buffer;

  // Runs the operations started on `io` until they finish or `deadline` passes; then closes
  // the socket (which ends them) and returns false.
  bool run_until(Clock::time_point deadline) {
    io.restart();
    io.run_until(deadline);
    if (io.stopped()) return true;
    drop();
    io.run();
    return false;
  }

  void drop() {
    if (socket) {
      error_code ignored;
      socket->close(ignored);
    }
    socket.reset();
    buffer.clear();
  }
};

RpcClient::RpcClient(std::filesystem::path socket, std::chrono::seconds timeout)
    : socket_(std::move(socket)), timeout_(timeout), handle_(std::make_unique<Handle>()) {}

RpcClient::~RpcClient() = default;

CallOutcome RpcClient::call(const std::string& method, const nlohmann::json& params) {
  Handle& h = *handle_;
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  std::string payload;
  try {
    payload = request.dump();
  } catch (const nlohmann::json::type_error&) {
    // Never replaced silently: the text may be a password.
    return {CallOutcome::Kind::BadInput, nullptr, 0, "an argument is not valid UTF-8"};
  }
  // X-Tavro-Client names this program in the service's audit trail.
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nX-Tavro-Client: tavro-roomwell/" ROOMWELL_VERSION
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(payload.size()) + "\r\n\r\n";
  const auto start = Clock::now();
  const auto deadline = start + timeout_;
  const std::string timed_out = "no answer within " + std::to_string(timeout_.count()) + " s";

  std::optional<http::response<http::string_body>> answered;
  for (int attempt = 0; !answered; ++attempt) {
    const bool reused = h.socket.has_value();
    if (!reused) {
      if (socket_.native().size() >= sizeof(sockaddr_un::sun_path)) return unreachable("the socket path is too long");
      h.socket.emplace(h.io);
      error_code connect_ec = asio::error::would_block;
      h.socket->async_connect(asio::local::stream_protocol::endpoint(socket_.native()),
                              [&connect_ec](const error_code& ec) { connect_ec = ec; });
      if (!h.run_until(std::min(deadline, start + kMaxConnectTime))) return unreachable(timed_out);
      if (connect_ec) {
        h.drop();
        return unreachable(connect_reason(socket_, connect_ec));
      }
    }

    error_code write_ec = asio::error::would_block;
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(payload)};
    asio::async_write(*h.socket, out, [&write_ec](const error_code& ec, std::size_t) { write_ec = ec; });
    if (!h.run_until(deadline)) return unreachable(timed_out);

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    parser.header_limit(64 * 1024);
    error_code read_ec = write_ec;
    if (!write_ec) {
      read_ec = asio::error::would_block;
      http::async_read(*h.socket, h.buffer, parser, [&read_ec](const error_code& ec, std::size_t) { read_ec = ec; });
      if (!h.run_until(deadline)) return unreachable(timed_out);
    }
    if (read_ec) {
      const bool nothing_came = !parser.got_some();
      h.drop();
      // A kept connection the service closed meanwhile: the request never arrived, so it goes
      // once more on a new connection.
      if (reused && nothing_came && attempt == 0) continue;
      return unreachable(read_reason(read_ec));
    }
    answered.emplace(parser.release());
  }
  if (!answered->keep_alive()) h.drop();

  if (answered->result_int() != 200) {
    return unreachable("unexpected answer: HTTP status " + std::to_string(answered->result_int()));
  }
  nlohmann::json answer = nlohmann::json::parse(answered->body(), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return unreachable("the answer is not a JSON-RPC response");

  CallOutcome out;
  if (const auto error = answer.find("error"); error != answer.end() && error->is_object()) {
    out.kind = CallOutcome::Kind::RpcError;
    if (const auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
      out.code = code->get<long>();
    }
    if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
      out.message = message->get<std::string>();
    } else {
      out.message = "the service gave an error without a message";
    }
    return out;
  }
  const auto result = answer.find("result");
  if (result == answer.end()) return unreachable("the answer is not a JSON-RPC response");
  out.kind = CallOutcome::Kind::Result;
  out.value = std::move(*result);
  return out;
}

}  // namespace roomwell::cli
