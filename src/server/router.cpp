#include "roomwell/server/router.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "roomwell/common/utf8.hpp"
#include "roomwell/logging/log.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::server {

namespace {

namespace asio = boost::asio;

// Both answers are fixed, so they are written once here rather than built per request.
constexpr std::string_view kHealthBody = R"({"service":"tavro_roomwell","status":"ok","version":"0.1.0"})";
constexpr std::string_view kDiscoveryBody =
    "{\"description\":\"OpenRPC backend for Tavro Roomwell \xE2\x80\x94 multi-profile Matrix homeserver admin API\","
    "\"name\":\"tavro_roomwell\",\"protocol\":\"openrpc\",\"socket\":\"rpc\","
    "\"title\":\"Tavro Roomwell Server\",\"version\":\"0.1.0\"}";

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

enum class Route { Health, OpenRpc, Discovery, Rpc, None };

struct Router {
  std::shared_ptr<rpc::ServiceState> state;
  std::string openrpc;
};

// The path of a request target: origin form up to the query; absolute form
// ("http://host/path?q") gives its path part.
std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const auto path_start = target.find_first_of("/?", scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
    }
  }
  return target.substr(0, target.find('?'));
}

Route find_route(std::string_view path) {
  if (path == "/health") return Route::Health;
  if (path == "/openrpc.json") return Route::OpenRpc;
  if (path == "/.well-known/tavroservice.json") return Route::Discovery;
  if (path == "/rpc") return Route::Rpc;
  return Route::None;
}

http::Response with_body(unsigned status, std::string_view content_type, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.emplace_back("content-type", std::string(content_type));
  response.body = std::move(body);
  return response;
}

http::Response empty(unsigned status) {
  http::Response response;
  response.status = status;
  return response;
}

http::Response method_not_allowed(std::string_view allow) {
  http::Response response = empty(405);
  response.headers.emplace_back("allow", std::string(allow));
  return response;
}

// Plain function, so the call costs no coroutine frame of its own: the answer when the request
// cannot go to the JSON-RPC layer, or nothing.
std::optional<http::Response> refuse_rpc(const http::Request& request) {
  switch (request.body_status) {
    case http::BodyStatus::TooLarge:
      return with_body(413, kPlainText, "Failed to buffer the request body: length limit exceeded");
    case http::BodyStatus::ReadError:
      return with_body(400, kPlainText, "Failed to buffer the request body: " + request.body_error);
    case http::BodyStatus::Complete:
      break;
  }
  if (auto fault = find_invalid_utf8(request.body)) {
    return with_body(400, kPlainText, "Request body didn't contain valid UTF-8: " + fault->description());
  }
  return std::nullopt;
}

asio::awaitable<http::Response> route(std::shared_ptr<const Router> router, http::Request request) {
  const Route which = find_route(target_path(request.target));
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  // The HTTP layer leaves out the body of a HEAD answer, keeping its headers.
  switch (which) {
    case Route::Health:
      if (!get_or_head) co_return method_not_allowed("GET,HEAD");
      co_return with_body(200, kJson, std::string(kHealthBody));
    case Route::OpenRpc:
      if (!get_or_head) co_return method_not_allowed("GET,HEAD");
      co_return with_body(200, kJson, router->openrpc);
    case Route::Discovery:
      if (!get_or_head) co_return method_not_allowed("GET,HEAD");
      co_return with_body(200, kJson, std::string(kDiscoveryBody));
    case Route::Rpc: {
      if (request.method != "POST") co_return method_not_allowed("POST");
      if (auto refusal = refuse_rpc(request)) co_return std::move(*refusal);
      try {
        std::optional<rpc::PeerCredentials> peer;
        if (request.peer) peer = rpc::PeerCredentials{request.peer->uid, request.peer->pid};
        auto answer = co_await rpc::handle_rpc_text(router->state, std::move(request.headers), std::move(request.body),
                                                    std::move(request.client_gone), peer);
        co_return with_body(200, kJson, std::move(answer));
      } catch (const std::exception& e) {
        // handle_rpc_text turns every fault into an answer; reaching this is a bug (or memory exhaustion).
        logging::error(logging::targets::kServer, std::string("RPC request failed: ") + e.what());
      }
      co_return empty(500);
    }
    case Route::None:
      break;
  }
  co_return empty(404);
}

}  // namespace

std::string_view health_body() { return kHealthBody; }
std::string_view discovery_body() { return kDiscoveryBody; }

std::shared_ptr<const http::Handler> make_router(std::shared_ptr<rpc::ServiceState> state, std::string openrpc) {
  auto router = std::make_shared<const Router>(Router{std::move(state), std::move(openrpc)});
  // The coroutine takes its own reference, so a request in flight never depends on the
  // std::function object that started it.
  return std::make_shared<const http::Handler>(
      [router](http::Request request) { return route(router, std::move(request)); });
}

}  // namespace roomwell::server
