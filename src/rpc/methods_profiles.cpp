// reload_profiles: the profile directory read again while the service runs.

#include <nlohmann/json.hpp>

#include "method_parts.hpp"
#include "method_support.hpp"

namespace roomwell::rpc {

namespace {

using nlohmann::json;
namespace asio = boost::asio;

json names_json(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

asio::awaitable<MethodOutcome> reload_profiles_method(ServiceState& state, json) {
  // A copy for the pool: the call's own state stays on its thread.
  auto work = [state]() -> MethodOutcome {
    const ProfileChanges changes = reload_profiles(state);
    json out = json::object();
    out["added"] = names_json(changes.added);
    out["changed"] = names_json(changes.changed);
    out["removed"] = names_json(changes.removed);
    return out;
  };
  auto outcome = co_await run_blocking(state.blocking, std::move(work));
  co_return file_work_outcome(std::move(outcome));
}

// It writes nothing and sends nothing to a homeserver: it reads files.
constexpr MethodEntry kProfileMethods[] = {
    {"reload_profiles", &reload_profiles_method, {}, Effect::Reads},
};

}  // namespace

std::span<const MethodEntry> profile_methods() { return kProfileMethods; }

}  // namespace roomwell::rpc
