#pragma once
// The JSON-RPC layer: one request body in, the compact text of one answer out. Never fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "roomwell/rpc/service_state.hpp"

namespace roomwell::rpc {

// Request headers as received: name (any case) and raw value bytes, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The process on the other end of the socket (SO_PEERCRED), when the transport tells it.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
};

// Parses `body` (UTF-8, at most 2 MiB) as one JSON-RPC call, runs the method and returns the
// answer as compact JSON text, members sorted by name. Every fault, including a body that is not
// JSON or nests deeper than 127 levels, becomes an error answer: nothing is thrown. Logs the DEBUG
// event "RPC request" with the caller headers x-tavro-context, x-tavro-claims and
// x-forwarded-prefix. Runs on the caller's executor and resumes there; file work goes to
// state->blocking. Keeps `state` alive for the duration of the call. `client_gone` (when set)
// tells whether the caller has gone away; a method that reads many pages stops asking the
// homeserver once it has. A large listing is written into the answer as it is read. A call of a
// method that changes state is recorded in state->audit (when set) with `peer` and the caller's
// X-Tavro-Client or User-Agent header.
boost::asio::awaitable<std::string> handle_rpc_text(std::shared_ptr<ServiceState> state, HeaderList headers,
                                                    std::string body, std::function<bool()> client_gone = {},
                                                    std::optional<PeerCredentials> peer = std::nullopt);

// All loaded profile names, ascending by bytes.
std::vector<std::string> profile_names(const ServiceState& state);

}  // namespace roomwell::rpc
