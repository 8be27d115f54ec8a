#include "rpc_client.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "roomwell/socket_client/rpc_connection.hpp"

namespace roomwell::cli {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using socket_client::PostOutcome;

namespace {

// Admin-mode listings of a large homeserver are big, but not this big.
constexpr std::size_t kMaxAnswerBytes = 256u * 1024 * 1024;
constexpr auto kMaxConnectTime = std::chrono::seconds(10);
constexpr auto kSpinnerDelay = std::chrono::seconds(1);
constexpr auto kSpinnerStep = std::chrono::milliseconds(100);

CallOutcome unreachable(std::string reason) {
  CallOutcome out;
  out.kind = CallOutcome::Kind::Unreachable;
  out.message = std::move(reason);
  return out;
}

// Why nothing answered at `socket`: what the path is, else the system's word for the failure.
std::string connect_reason(const std::filesystem::path& socket, const error_code& ec) {
  if (ec == asio::error::timed_out) return "no connection within " + std::to_string(kMaxConnectTime.count()) + " s";
  if (ec.value() == ENAMETOOLONG && ec.category() == boost::system::generic_category()) {
    return "the socket path is too long";
  }
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  if (ec.category() == boost::system::system_category()) return std::strerror(ec.value());
  return ec.message();
}

std::string read_reason(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return "the connection closed before a whole answer came";
  }
  if (ec.category() == boost::system::system_category()) return std::strerror(ec.value());
  return "the answer is not HTTP (" + ec.message() + ")";
}

// While a call runs longer than a second: a turning bar on the terminal, wiped when it ends.
asio::awaitable<void> spin(asio::steady_timer& timer, const bool& done) {
  static constexpr const char* kFrames[] = {"|", "/", "-", "\\"};
  timer.expires_after(kSpinnerDelay);
  auto [first] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (first || done) co_return;
  for (unsigned frame = 0; !done; ++frame) {
    const std::string line = std::string("\r") + kFrames[frame % 4] + " waiting for the service...";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    timer.expires_after(kSpinnerStep);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  const std::string wipe = "\r" + std::string(30, ' ') + "\r";
  std::fwrite(wipe.data(), 1, wipe.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// One io_context for the process, run only while a call is on: a service that never answers
// costs the timeout and no more. libcurl is not needed for one local HTTP/1.1 exchange, and
// leaving it out saves the start-up of its thirty-odd libraries.
struct RpcClient::Handle {
  explicit Handle(std::filesystem::path socket)
      : connection(io.get_executor(), std::move(socket),
                   socket_client::ClientLimits{kMaxAnswerBytes, 1, std::chrono::milliseconds(kMaxConnectTime)}) {}
  asio::io_context io{1};
  socket_client::RpcConnection connection;
};

RpcClient::RpcClient(std::filesystem::path socket, std::chrono::seconds timeout, bool spinner)
    : socket_(std::move(socket)), timeout_(timeout), spinner_(spinner), handle_(std::make_unique<Handle>(socket_)) {}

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

  std::optional<PostOutcome> posted;
  bool done = false;
  asio::steady_timer spinner_timer(h.io);
  // X-Tavro-Client names this program in the service's audit trail.
  std::vector<std::pair<std::string, std::string>> headers{{"X-Tavro-Client", "tavro-roomwell/" ROOMWELL_VERSION}};
  auto post = h.connection.post(std::move(payload), std::move(headers),
                                std::chrono::duration_cast<std::chrono::milliseconds>(timeout_));
  asio::co_spawn(h.io, std::move(post), [&](std::exception_ptr failure, PostOutcome outcome) {
    if (!failure) posted = std::move(outcome);
    done = true;
    spinner_timer.cancel();
  });
  if (spinner_) {
    auto spinning = spin(spinner_timer, done);
    asio::co_spawn(h.io, std::move(spinning), [](std::exception_ptr) {});
  }
  h.io.restart();
  h.io.run();
  if (!posted) return unreachable("unexpected failure of the socket client");

  switch (posted->kind) {
    case PostOutcome::Kind::Answered:
      break;
    case PostOutcome::Kind::Unreachable:
      return unreachable(connect_reason(socket_, posted->error));
    case PostOutcome::Kind::NoAnswer: {
      CallOutcome out;
      out.kind = CallOutcome::Kind::NoAnswer;
      out.message = "no answer from the service within " + std::to_string(timeout_.count()) +
                    " s; the call may still complete on the homeserver";
      return out;
    }
    case PostOutcome::Kind::TooLarge:
      return unreachable("the answer is larger than 256 MiB");
    case PostOutcome::Kind::Broken:
      return unreachable(read_reason(posted->error));
  }

  if (posted->status != 200) return unreachable("unexpected answer: HTTP status " + std::to_string(posted->status));
  nlohmann::json answer = nlohmann::json::parse(posted->body, nullptr, false);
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
