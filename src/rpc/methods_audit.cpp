// get_audit_log: the trail's records, newest first, across the rotated files.
#include <cstdint>

#include "catalogue_audit.hpp"
#include "method_parts.hpp"
#include "method_support.hpp"
#include "roomwell/audit/times.hpp"
#include "roomwell/audit/trail.hpp"

namespace roomwell::rpc {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Gives each param error of this file the same code and the "Invalid params: " prefix; callers
// pass only the rest of the sentence.
MethodError bad(std::string text) { return MethodError{kInvalidParams, "Invalid params: " + std::move(text)}; }

// Absent and null both mean no limit in time and give an empty optional, which is a success and
// not an error.
Result<std::optional<std::string>, MethodError> time_param(const json& params, catalogue::Param param) {
  const json* value = find_member(params, param.name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  std::optional<std::int64_t> millis;
  // A value that is no string and a string that does not parse both leave `millis` empty, so one
  // message below covers both.
  if (value->is_string()) millis = audit::parse_time(value->get_ref<const std::string&>());
  if (!millis) {
    return bad(std::string(param.name) + " must be an RFC 3339 date-time such as 2026-12-21T09:00:00Z, found " +
               describe_found(*value));
  }
  // The time goes on in format_time's spelling, not the caller's, so the query holds one form of
  // time text.
  return std::optional<std::string>(audit::format_time(*millis));
}

Result<std::optional<std::string>, MethodError> text_param(const json& params, catalogue::Param param) {
  const json* value = find_member(params, param.name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return bad(std::string(param.name) + " must be a string, found " + describe_found(*value));
  }
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<std::uint64_t>, MethodError> count_param(const json& params, catalogue::Param param,
                                                              std::uint64_t low, std::uint64_t high) {
  const json* value = find_member(params, param.name);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  std::optional<std::uint64_t> n;
  // The JSON parser stores non-negative integers as unsigned, so -1 and 5.0 are not taken and end
  // in the error below. `n` is tested for being set before it is compared with the bounds, both of
  // which are allowed values.
  if (value->is_number_unsigned()) n = value->get<std::uint64_t>();
  if (!n || *n < low || *n > high) {
    return bad(std::string(param.name) + " must be an integer from " + std::to_string(low) + " to " +
               std::to_string(high) + ", found " + describe_found(*value));
  }
  return n;
}

// Fills the query one param at a time and stops at the first bad one, so a call with several
// mistakes hears of one. Null params are accepted and give a query with no filters and the default
// limit.
Result<audit::Query, MethodError> to_query(const json& params) {
  if (!params.is_null() && !params.is_object()) return bad("params must be an object");
  audit::Query q;
  auto since = time_param(params, catalogue::kSince);
  if (!since.ok()) return std::move(since).error();
  q.since = std::move(*since);
  auto until = time_param(params, catalogue::kUntil);
  if (!until.ok()) return std::move(until).error();
  q.until = std::move(*until);
  auto method = text_param(params, catalogue::kMethodFilter);
  if (!method.ok()) return std::move(method).error();
  q.method = std::move(*method);
  auto profile = text_param(params, catalogue::kProfileFilter);
  if (!profile.ok()) return std::move(profile).error();
  q.profile = std::move(*profile);
  auto target = text_param(params, catalogue::kTargetFilter);
  if (!target.ok()) return std::move(target).error();
  q.target = std::move(*target);
  auto limit = count_param(params, catalogue::kLimit, 1, catalogue::kMaxAuditRecords);
  if (!limit.ok()) return std::move(limit).error();
  q.limit = limit->value_or(catalogue::kDefaultAuditRecords);
  // The upper bound keeps the number within a signed 64-bit integer.
  auto before = count_param(params, catalogue::kBeforeSeq, 1, std::numeric_limits<std::int64_t>::max());
  if (!before.ok()) return std::move(before).error();
  q.before_seq = *before;
  return q;
}

asio::awaitable<MethodOutcome> get_audit_log(ServiceState& state, json params) {
  auto query = to_query(params);
  if (!query.ok()) co_return std::move(query).error();
  // Checked after the params, so a malformed call gets the invalid-params error even in a process
  // without a trail.
  if (!state.audit) co_return MethodError{kServiceError, "Audit trail unavailable: no trail in this process"};
  // The work owns its captures, the trail handle and the query, and uses neither `state` nor
  // `params`. It is handed to run_blocking because reading the files would otherwise hold up the
  // thread that serves the coroutines.
  auto work = [trail = state.audit, q = std::move(*query)]() -> MethodOutcome {
    auto page = trail->read(q);
    if (!page.ok()) return MethodError{kServiceError, "Audit trail unavailable: " + page.error()};
    json out = json::object();
    json records = json::array();
    for (auto& record : page->records) records.push_back(std::move(record));
    out["next_before_seq"] = nullptr;
    // The last record is the oldest of the page, so its seq is where the next page starts: for
    // records 120, 119 and 118 with more to come, the caller gets 118 to send back as before_seq.
    // This must be read before `records` is moved into the answer.
    if (page->more && !records.empty()) out["next_before_seq"] = records.back()["seq"];
    out["records"] = std::move(records);
    return out;
  };
  auto outcome = co_await run_blocking(state.blocking, std::move(work));
  co_return file_work_outcome(std::move(outcome));
}

// No effect is given, so the method counts as reading and its own calls are not recorded as
// changes.
constexpr MethodEntry kAuditMethods[] = {
    {"get_audit_log", &get_audit_log, catalogue::kGetAuditLog},
};

}  // namespace

std::span<const MethodEntry> audit_methods() { return kAuditMethods; }

}  // namespace roomwell::rpc
