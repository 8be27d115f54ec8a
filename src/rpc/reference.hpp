#pragma once
// The reference path of a call, for the tests and fuzz targets that hold the production path
// (handle_rpc_text: the quick envelope reader, answers written as text) byte for byte equal to it:
// the body read by the full envelope reader only, the answer built as a JSON object.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/rpc/handler.hpp"

namespace roomwell::rpc {

// The answer object (members sorted by name) of the call handle_rpc_text answers.
boost::asio::awaitable<nlohmann::json> handle_rpc(std::shared_ptr<ServiceState> state, HeaderList headers,
                                                  std::string body);

// The text the router would send for `answer`: nlohmann's compact dump, invalid UTF-8 replaced.
std::string reference_text(const nlohmann::json& answer);

}  // namespace roomwell::rpc
