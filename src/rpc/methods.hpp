#pragma once
// The JSON-RPC methods. Each takes the shared state and the call's params and ends with
// a result value or an error code and message. No method throws.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/common/result.hpp"
#include "roomwell/rpc/service_state.hpp"

namespace roomwell::rpc {

struct MethodError {
  int code;
  std::string message;
};

using MethodOutcome = Result<nlohmann::json, MethodError>;

// `state` must outlive the returned coroutine (handle_rpc holds it).
using Method = boost::asio::awaitable<MethodOutcome> (*)(ServiceState& state, nlohmann::json params);

// The method of that exact (case-sensitive) name, or null.
Method find_method(std::string_view name);

inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServiceError = -32000;

}  // namespace roomwell::rpc
