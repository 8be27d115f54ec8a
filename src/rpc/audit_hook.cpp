/*
 * Wraps a state-changing method call in audit records. run_audited gathers who called and with
 * what, redacts the params, writes the intent, runs the method, then writes how it ended. Both
 * records are built from one Record, so they share a call id that pairs them in the trail. Writing
 * happens on the blocking pool through append, which reports failure as text, an empty text
 * meaning success. A failed intent can stop the call; a failed closing record is only logged.
 */
#include "audit_hook.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "method_support.hpp"
#include "roomwell/audit/redact.hpp"
#include "roomwell/audit/trail.hpp"
#include "roomwell/common/blocking.hpp"
#include "roomwell/common/text.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/logging/log.hpp"

namespace roomwell::rpc {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxClientBytes = 256;
// A record stays small, so one write puts it whole in the file: larger params are noted by size.
constexpr std::size_t kMaxParamsBytes = 16 * 1024;

// 16 hex digits from the kernel's random source; a counter-based id if that ever fails.
std::string new_call_id() {
  // getrandom may return fewer bytes than asked, hence the loop. If it stops short, the fallback
  // overwrites all eight bytes with the process id in the upper half and a counter in the lower,
  // so ids differ within one process.
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  // Each snprintf writes two digits and a terminator that the next one overwrites; the last
  // terminator takes the seventeenth byte.
  char text[17];
  for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return std::string(text, 16);
}

// Only the received name is lowered, so want must be given in lower case.
bool header_is(const std::string& name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Positional params read in the order of the method's parameter list: named, so the redaction
// rules know them.
json named_params(const MethodEntry& entry, const json& params) {
  if (!params.is_array()) return params;
  json named = json::object();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Surplus elements are kept under their index: with two listed parameters, a third element is
    // recorded as [2]. Params that are not an array pass through as they are.
    if (i < entry.params.size()) {
      named[std::string(entry.params[i].name)] = params[i];
    } else {
      // Appended, not "[" + to_string(i): g++ 12's -Wrestrict misfires on that form at -O2.
      std::string key = "[";
      key += std::to_string(i);
      key += ']';
      named[key] = params[i];
    }
  }
  return named;
}

// The JSON members start as null, which is what the record shows for an unknown peer, an unnamed
// client or a method that takes no profile.
struct Record {
  std::string call = new_call_id();
  json peer;
  json client;
  std::string method;
  json profile;
  audit::Redacted redacted;
};

ordered_json fields(const Record& r, std::string_view phase) {
  ordered_json out = ordered_json::object();
  out["call"] = r.call;
  out["phase"] = phase;
  out["method"] = r.method;
  out["profile"] = r.profile;
  out["target"] = r.redacted.target;
  out["peer"] = r.peer;
  out["client"] = r.client;
  out["params"] = r.redacted.params;
  return out;
}

// There are two layers of failure: the blocking work itself may fail, or it may finish and return
// the trail's own error. The outer one must be tested first, since value() has meaning only when
// the work completed.
std::string failure_text(const BlockingResult<Result<std::uint64_t, std::string>>& written) {
  if (!written.ok()) return written.error().text;
  if (!written.value().ok()) return written.value().error();
  return {};
}

// The work owns the record and its own copy of the trail pointer, so nothing on the pool thread
// refers back to this coroutine's locals.
asio::awaitable<std::string> append(ServiceState& state, ordered_json record, bool durable) {
  auto work = [trail = state.audit, record = std::move(record), durable] { return trail->append(record, durable); };
  auto written = co_await run_blocking(state.blocking, std::move(work));
  co_return failure_text(written);
}

bool takes_profile(const MethodEntry& entry) {
  for (const auto& param : entry.params) {
    if (param.name == catalogue::kProfile.name) return true;
  }
  return false;
}

}  // namespace

json client_of(const HeaderList& headers) {
  const std::string* agent = nullptr;
  const std::string* tavro = nullptr;
  for (const auto& [name, value] : headers) {
    if (tavro == nullptr && header_is(name, "x-tavro-client")) tavro = &value;
    if (agent == nullptr && header_is(name, "user-agent")) agent = &value;
  }
  // Tavro's header wins wherever it stands in the list, and the first occurrence of each header
  // counts.
  const std::string* chosen = tavro != nullptr ? tavro : agent;
  if (chosen == nullptr) return nullptr;
  // The cut counts bytes and can split a multi-byte character, so the UTF-8 conversion has to
  // follow it.
  std::string text = chosen->substr(0, kMaxClientBytes);
  return lossy_utf8(text);
}

asio::awaitable<MethodOutcome> run_audited(ServiceState& state, const MethodEntry& entry, const HeaderList& headers,
                                           std::optional<PeerCredentials> peer, json params) {
  Record record;
  record.method = std::string(entry.name);
  if (peer) record.peer = json{{"pid", peer->pid}, {"uid", peer->uid}};
  record.client = client_of(headers);
  std::optional<std::string> profile_name;
  if (takes_profile(entry)) {
    profile_name = resolve_profile_name(state, params);
    record.profile = *profile_name;
  }
  // Redaction works on the named copy, while the method later receives params in the form the
  // caller sent.
  record.redacted = audit::redact(entry.name, named_params(entry, params));
  // The size is that of the redacted params as compact JSON. The replace handler keeps invalid
  // UTF-8 from throwing in dump. Only params are swapped for the size note; target and secrets
  // stay, and the secrets are needed for scrubbing the error below.
  if (const std::size_t size = record.redacted.params.dump(-1, ' ', false, json::error_handler_t::replace).size();
      size > kMaxParamsBytes) {
    record.redacted.params = json{{"truncated_bytes", size}};
  }
  // This and the steps above must read params before they are moved into the method.
  const bool dry_run = takes_dry_run(entry) && is_dry_run(params);
  const auto start = std::chrono::steady_clock::now();

  if (!dry_run) {
    // Awaited with durable set before the method starts, so a recorded intent without a closing
    // record shows a call that began and whose end was not written.
    std::string failed = co_await append(state, fields(record, "intent"), true);
    if (!failed.empty()) {
      const bool strict = !is_base_method(entry) || (profile_name && admin_profile(state, *profile_name) != nullptr);
      logging::error(logging::targets::kRpcHandler,
                     "Audit trail unavailable: " + failed + (strict ? "; " : "; going on with ") + record.method +
                         (strict ? " refused" : ""));
      if (strict) co_return MethodError{kServiceError, "Audit trail unavailable: " + failed};
    }
  }

  MethodOutcome outcome = co_await entry.method(state, std::move(params));

  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string_view phase = "outcome";
  // A dry run keeps its phase even when it fails or is refused; the ok and error members tell the
  // result.
  if (dry_run) {
    phase = "dry_run";
  } else if (!outcome.ok() && outcome.error().refused) {
    phase = "refused";
  }
  ordered_json end = fields(record, phase);
  end["ok"] = outcome.ok();
  end["error"] = outcome.ok() ? ordered_json(nullptr)
                              : ordered_json(audit::scrub(outcome.error().message, record.redacted.secrets));
  // Cuts to whole microseconds: 12.3456 ms becomes 12345 and is written as 12.345. The time
  // includes writing the intent.
  end["duration_ms"] = static_cast<double>(static_cast<std::int64_t>(elapsed * 1000.0)) / 1000.0;
  std::string failed = co_await append(state, std::move(end), false);
  // The method has already run, so its outcome still goes to the caller unchanged.
  if (!failed.empty()) {
    logging::error(logging::targets::kRpcHandler,
                   "Audit trail unavailable: " + failed + "; the " + std::string(phase) + " of " + record.method +
                       " (call " + record.call + ") is not recorded");
  }
  co_return outcome;
}

}  // namespace roomwell::rpc
