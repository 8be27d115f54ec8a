#pragma once
// The request handler installed on the socket: four fixed routes.
//   GET/HEAD /health                          health answer
//   GET/HEAD /openrpc.json                    the OpenRPC document
//   GET/HEAD /.well-known/tavroservice.json   discovery document
//   POST     /rpc                             JSON-RPC, through rpc::handle_rpc_text
// Paths match exactly on the target without its query; another method on one of these paths is
// 405 with an Allow header, any other path 404.

#include <memory>
#include <string>
#include <string_view>

#include "roomwell/http/server.hpp"
#include "roomwell/rpc/service_state.hpp"

namespace roomwell::server {

inline constexpr std::string_view kServiceName = "tavro_roomwell";
inline constexpr std::string_view kServiceVersion = "0.1.0";

// The fixed bodies of GET /health and GET /.well-known/tavroservice.json (compact JSON, members
// in byte order).
std::string_view health_body();
std::string_view discovery_body();

// Builds the router. The handler keeps `state` and its own copy `openrpc` for as long as it
// lives; it is read-only and safe to call from any number of threads at once. It never throws.
std::shared_ptr<const http::Handler> make_router(std::shared_ptr<rpc::ServiceState> state, std::string openrpc);

}  // namespace roomwell::server
