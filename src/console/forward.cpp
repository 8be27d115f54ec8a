#include "forward.hpp"

#include <utility>

#include "roomwell/common/os_error.hpp"

namespace roomwell::console {

namespace {

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace

Forwarder::Forwarder(boost::asio::any_io_executor executor, std::filesystem::path socket,
                     std::chrono::milliseconds limit)
    : limit_(limit),
      connection_(std::move(executor), std::move(socket),
                  socket_client::ClientLimits{kMaxAnswer, kMaxIdle, std::chrono::milliseconds(10'000)}) {}

boost::asio::awaitable<ForwardResult> Forwarder::forward(std::string body, std::string client) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!client.empty()) headers.emplace_back("X-Tavro-Client", std::move(client));
  socket_client::PostOutcome posted = co_await connection_.post(std::move(body), std::move(headers), limit_);
  ForwardResult result;
  using Kind = socket_client::PostOutcome::Kind;
  switch (posted.kind) {
    case Kind::Answered:
      result.reached = true;
      result.status = posted.status;
      result.content_type = std::move(posted.content_type);
      result.body = std::move(posted.body);
      break;
    case Kind::NoAnswer:
      result.timed_out = true;
      result.error = "no answer in time";
      break;
    case Kind::TooLarge:
      result.too_large = true;
      result.error = "the answer is larger than the console's 64 MiB limit";
      break;
    case Kind::Unreachable:
    case Kind::Broken:
      result.error = error_text(posted.error);
      break;
  }
  co_return result;
}

}  // namespace roomwell::console
