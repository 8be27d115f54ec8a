#pragma once
// The method table: each JSON-RPC method's name, its parameters and the code that runs it. Each
// method takes the shared state and the call's params and ends with a result value or an error
// code and message. No method throws.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "catalogue.hpp"
#include "roomwell/common/result.hpp"
#include "roomwell/rpc/service_state.hpp"

namespace roomwell::rpc {

struct MethodError {
  int code;
  std::string message;
  // Set by a guard that declined to act (guard_refusal): the trail records the call as refused.
  bool refused = false;
};

using MethodOutcome = Result<nlohmann::json, MethodError>;

// `state` must outlive the returned coroutine (the handler holds it).
using Method = boost::asio::awaitable<MethodOutcome> (*)(ServiceState& state, nlohmann::json params);

// What the production path tells a method about its call beyond its params.
struct CallContext {
  // True once the caller has gone away (closed its connection or reset its stream). Empty: never.
  std::function<bool()> client_gone;

  bool gone() const { return client_gone && client_gone(); }
};

// The production path's form of a method whose answer may be large: on success it has appended
// the result's compact text (exactly what `method`'s result would be written as) to `out`; on
// failure what it appended is dropped. It may stop early once the caller has gone.
using TextMethod = boost::asio::awaitable<Result<void, MethodError>> (*)(ServiceState& state, nlohmann::json params,
                                                                        const CallContext& call, std::string& out);

// What a method may do beyond reading: the audit trail records every call of a method that
// changes state (anything but a GET to a homeserver, or a file written).
enum class Effect { Reads, Changes };

struct MethodEntry {
  std::string_view name;
  Method method;
  std::span<const catalogue::Param> params;  // in the order the document lists them
  Effect effect = Effect::Reads;
  // Set for methods whose answer is written while the homeserver is still being read; `method`
  // stays the reference the tests hold it to.
  TextMethod text = nullptr;
};

// Every method, in the order of the published document: the base methods, then each part's
// table (method_parts.hpp) in the order all_parts lists them.
std::span<const MethodEntry> method_table();

// The method of that exact (case-sensitive) name, or null.
Method find_method(std::string_view name);
// Its table entry, or null.
const MethodEntry* find_entry(std::string_view name);

// Whether `entry` is one of the base methods (the first table), not a later part's.
bool is_base_method(const MethodEntry& entry);

// Whether the method reads `dry_run` (its parameter list names it).
bool takes_dry_run(const MethodEntry& entry);

// The profile a call works on: params.profile when a string, else the first name, else "local".
std::string resolve_profile_name(const ServiceState& state, const nlohmann::json& params);

inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServiceError = -32000;

}  // namespace roomwell::rpc
