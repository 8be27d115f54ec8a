/*
 * Reads the params of an admin method into typed optionals and decides whether the call may go on.
 * The constructor brings both forms of params to one object keyed by name, the readers take values
 * from it, and the checks test what was read. Faults are neither thrown nor returned at once: they
 * collect in two slots, one for shape and type and one for values, and each slot keeps its first
 * fault. A method must therefore finish its reads and checks before admin_client, which consults
 * verdict and only then obtains a client.
 */
#include "admin_args.hpp"

#include <utility>

#include "method_support.hpp"
#include "params.hpp"

namespace roomwell::rpc {

using nlohmann::json;

// Null params leave named_ as the empty object, so a call without params is valid until a required
// parameter is read.
AdminArgs::AdminArgs(const json& params, std::span<const catalogue::Param> list) {
  if (params.is_object()) {
    named_ = params;
  } else if (params.is_array()) {
    const auto& elements = params.get_ref<const json::array_t&>();
    if (elements.size() > list.size()) {
      shape_fault_ = MethodError{kInvalidParams, "Invalid params: invalid length " + std::to_string(elements.size()) +
                                                     ", expected at most " + std::to_string(list.size()) + " elements"};
    }
    // The loop stops at the shorter of the two lengths. With a list of three, two elements leave
    // the third parameter absent, while a fourth element is dropped here after its fault was
    // recorded above.
    for (std::size_t i = 0; i < elements.size() && i < list.size(); ++i) named_[std::string(list[i].name)] = elements[i];
  } else if (!params.is_null()) {
    shape_fault_ = MethodError{kInvalidParams, "Invalid params: invalid type: " + describe_found(params) +
                                                   ", expected a map or a sequence"};
  }
}

bool AdminArgs::has(const catalogue::Param& p) const { return find_member(named_, p.name) != nullptr; }

// Reading is what detects a missing required parameter, so one that no reader asks for is not
// reported. The order of the reads also decides which fault the caller sees.
const json* AdminArgs::value_of(const catalogue::Param& p) {
  const json* value = find_member(named_, p.name);
  if (value == nullptr && p.required && !shape_fault_) {
    shape_fault_ = MethodError{kInvalidParams, "Missing " + std::string(p.name)};
  }
  return value;
}

void AdminArgs::type_fault(const catalogue::Param& p, const json& found, std::string_view expected) {
  if (shape_fault_) return;
  shape_fault_ = MethodError{kInvalidParams, "Invalid params: `" + std::string(p.name) + "`: invalid type: " +
                                                 describe_found(found) + ", expected " + std::string(expected)};
}

std::optional<std::string> AdminArgs::text(const catalogue::Param& p) {
  const json* v = value_of(p);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    type_fault(p, *v, "a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> AdminArgs::boolean(const catalogue::Param& p) {
  const json* v = value_of(p);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    type_fault(p, *v, "a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

// The unsigned test comes before the conversion because 9223372036854775808 is an integer to the
// JSON reader but would turn negative as int64. Such a value, like a fraction such as 1.0, is a
// type fault.
std::optional<std::int64_t> AdminArgs::integer(const catalogue::Param& p) {
  const json* v = value_of(p);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
    return v->get<std::int64_t>();
  }
  type_fault(p, *v, "an integer");
  return std::nullopt;
}

// Keeps three cases apart: an empty optional for absent or mistyped, a JSON null for an explicit
// null, and a JSON number otherwise. Null must be tested before integer(), which would refuse it
// as a type fault.
std::optional<json> AdminArgs::integer_or_null(const catalogue::Param& p) {
  const json* v = value_of(p);
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return json(nullptr);
  auto i = integer(p);
  if (!i) return std::nullopt;
  return json(*i);
}

std::optional<std::vector<std::string>> AdminArgs::texts(const catalogue::Param& p) {
  const json* v = value_of(p);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) {
    type_fault(p, *v, "an array of strings");
    return std::nullopt;
  }
  std::vector<std::string> out;
  // One element of another type refuses the whole array, and the fault describes that element
  // rather than the array.
  for (const json& e : *v) {
    if (!e.is_string()) {
      type_fault(p, e, "a string in the array");
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool AdminArgs::dry_run() {
  auto flag = boolean(catalogue::kDryRun);
  return flag.value_or(false);
}

// The message is built by the caller even when the check passes; it is kept only for the first
// failure.
void AdminArgs::check(bool ok, std::string message) {
  if (ok || value_fault_) return;
  value_fault_ = MethodError{kInvalidParams, "Invalid params: " + std::move(message)};
}

// An absent value passes, since value_of has already dealt with a required one. The first colon
// divides the id and both sides need at least one character: @a:b passes with its colon at 2, @:b
// fails with it at 1.
void AdminArgs::check_user_id(const std::optional<std::string>& value, std::string_view name) {
  if (!value) return;
  const auto colon = value->find(':');
  check(value->size() > 2 && value->front() == '@' && colon != std::string::npos && colon > 1 &&
            colon + 1 < value->size(),
        std::string(name) + " must be a user id such as @alice:example.org");
}

void AdminArgs::check_room_id(const std::optional<std::string>& value, std::string_view name) {
  if (!value) return;
  const auto colon = value->find(':');
  check(value->size() > 2 && value->front() == '!' && colon != std::string::npos && colon > 1 &&
            colon + 1 < value->size(),
        std::string(name) + " must be a room id such as !abc:example.org");
}

void AdminArgs::check_range(const std::optional<std::int64_t>& value, std::string_view name, std::int64_t min,
                            std::int64_t max) {
  if (!value) return;
  const bool in = *value >= min && *value <= max;
  // INT64_MAX as the maximum stands for no upper limit, so the message then names only the lower
  // one: a minimum of 1 reads "at least 1".
  std::string bounds = max == INT64_MAX ? "at least " + std::to_string(min)
                                        : "from " + std::to_string(min) + " to " + std::to_string(max);
  check(in, std::string(name) + " must be " + bounds);
}

// A shape fault returns before any profile is looked up. The value fault comes last, so a badly
// formed id on a profile without admin mode gets the admin-mode refusal.
std::optional<MethodError> AdminArgs::verdict(const ServiceState& state) const {
  if (shape_fault_) return shape_fault_;
  const std::string name = resolve_profile_name(state, named_);
  auto it = state.profiles.find(name);
  if (it == state.profiles.end()) return service_failure(ServiceError::profile_not_found(name));
  if (admin_profile(state, name) == nullptr) {
    return MethodError{kServiceError, "Admin mode is off for profile '" + name + "'"};
  }
  return value_fault_;
}

// Both references are used after the coroutine starts, so state and args must outlive the await.
boost::asio::awaitable<Result<matrix::MatrixClient, MethodError>> admin_client(ServiceState& state,
                                                                              const AdminArgs& args) {
  if (auto stop = args.verdict(state)) co_return std::move(*stop);
  auto client = co_await admin_mode_client(state, args.named());
  co_return std::move(client);
}

bool is_media_id(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<MediaRef> parse_mxc(std::string_view uri) {
  constexpr std::string_view kScheme = "mxc://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view server = uri.substr(0, slash);
  std::string_view id = uri.substr(slash + 1);
  for (char c : server) {
    // Colon and square brackets are admitted for ports and IPv6 literals; a slash, percent sign or
    // space is not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  if (!is_media_id(id)) return std::nullopt;
  return MediaRef{std::string(server), std::string(id)};
}

MethodOutcome json_or_failure(SResult<json> outcome) {
  if (!outcome.ok()) return service_failure(outcome.error());
  return std::move(*outcome);
}

}  // namespace roomwell::rpc
