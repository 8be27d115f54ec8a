#pragma once
// Every call of a method the table marks Effect::Changes goes through here: an intent record on
// disk before the method may act, the outcome after it. Private to the rpc library.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "methods.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::rpc {

// Runs `entry` with the trail around it. With dry_run (for a method that takes it) one record of
// phase "dry_run" follows the answer. When the intent cannot be written, an admin-mode call and a
// call of any method beyond the base ones is refused with -32000 "Audit trail unavailable: " +
// the reason; a base method outside admin mode goes on, and the failure is logged as ERROR.
boost::asio::awaitable<MethodOutcome> run_audited(ServiceState& state, const MethodEntry& entry,
                                                  const HeaderList& headers, std::optional<PeerCredentials> peer,
                                                  nlohmann::json params);

// The client named by the request: X-Tavro-Client, else User-Agent (at most 256 bytes), else null.
nlohmann::json client_of(const HeaderList& headers);

}  // namespace roomwell::rpc
