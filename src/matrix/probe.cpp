// Server probe: the unauthenticated federation version endpoint.

#include "request.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Any JSON answer counts, whatever its status; `server.<field>` or "unknown".
asio::awaitable<SResult<std::string>> probe(MatrixClient client, std::string_view field) {
  // Without checked(), call() passes on replies of any status; only a failed exchange or a body
  // that is not JSON ends in an error.
  SResult<JsonReply> reply = co_await call(client, Call::get("/_matrix/federation/v1/version"));
  if (!reply.ok()) co_return std::move(reply).error();
  const json* server = member(reply->body, "server");
  // A missing server, or a field that is not a string, both lead to "unknown".
  const std::string* text = server != nullptr ? string_member(*server, field) : nullptr;
  co_return text != nullptr ? *text : std::string("unknown");
}

}  // namespace

asio::awaitable<SResult<std::string>> get_server_version(MatrixClient client) {
  // The field is a string literal, so the view stays valid while probe is suspended.
  SResult<std::string> version = co_await probe(std::move(client), "version");
  co_return version;
}

asio::awaitable<SResult<std::string>> get_server_name(MatrixClient client) {
  SResult<std::string> name = co_await probe(std::move(client), "name");
  co_return name;
}

}  // namespace roomwell::matrix
