#pragma once
// What every method file shares: the error answers, profile resolution for admin-mode methods,
// and the dry-run answer's shape. Private to the rpc library.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "methods.hpp"
#include "params.hpp"
#include "roomwell/common/blocking.hpp"
#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/profile/profiles.hpp"

namespace roomwell::rpc {

// -32000 with the service error's display text.
MethodError service_failure(const ServiceError& error);

// -32602: `prefix` + the conversion's description.
MethodError invalid_params(std::string_view prefix, const ConvertError& error);

// File work that threw answers -32603 with the exception's text.
MethodOutcome file_work_outcome(BlockingResult<MethodOutcome> outcome);

// `true`, or the failure as -32000.
MethodOutcome done_or_failure(const SResult<void>& outcome);

// The profile `name` when it is loaded and in admin mode, else null.
const profile::ProfileConfig* admin_profile(const ServiceState& state, const std::string& name);

// The client of the call's profile for a method that exists only in admin mode: an unknown
// profile is -32000 "Profile not found: NAME", a loaded one without admin mode -32000
// "Admin mode is off for profile 'NAME'"; in both cases nothing is sent.
boost::asio::awaitable<Result<matrix::MatrixClient, MethodError>> admin_mode_client(ServiceState& state,
                                                                                   const nlohmann::json& params);

// A destructive method called with `dry_run: true` sends only reads and answers
// {"dry_run": true, "would": one sentence, "details": {...}} with what the homeserver says now.
inline bool is_dry_run(const nlohmann::json& params) {
  const nlohmann::json* flag = find_member(params, "dry_run");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

inline nlohmann::json dry_run_answer(std::string would, nlohmann::json details) {
  nlohmann::json out = nlohmann::json::object();
  out["details"] = std::move(details);
  out["dry_run"] = true;
  out["would"] = std::move(would);
  return out;
}

// A guard's refusal to act (the profile's own account, the last administrator, ...): -32000 with
// `why`, recorded in the trail with phase "refused". Nothing may have been changed before it.
inline MethodError guard_refusal(std::string why) { return MethodError{kServiceError, std::move(why), true}; }

}  // namespace roomwell::rpc
