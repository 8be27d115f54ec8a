#pragma once
// The start-up check of the connection profiles: one summary line, then the first profile's client
// is built (and logged in where it has credentials) and its homeserver asked for its version.
// Everything it finds is logged (target tavro_roomwell_server); nothing here can stop start-up.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "roomwell/rpc/service_state.hpp"

namespace roomwell::server {

// "Loaded N profile(s): [\"a\", \"b\"]" for the sorted `names`; each name is quoted with '"',
// '\\' and control characters escaped by a backslash.
std::string profile_summary(const std::vector<std::string>& names);

// Logs the summary, then checks the first profile only. Leaves that profile's client in
// state->clients. Keeps `state` until it returns; never throws.
boost::asio::awaitable<void> check_first_profile(std::shared_ptr<rpc::ServiceState> state);

}  // namespace roomwell::server
