// Why a profile has no access token, from the session that describe_profiles reports: the
// service's error texts stay as they are, the front end adds the cause it can know.
#include <chrono>
#include <ctime>

#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

std::string text_of(const json& object, const char* member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Seconds since an RFC 3339 UTC time ("2026-12-21T08:52:21Z"); nullopt when it is not one.
std::optional<long long> seconds_since(const std::string& when) {
  std::tm tm{};
  const char* end = ::strptime(when.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t then = ::timegm(&tm);
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return std::max<long long>(0, static_cast<long long>(now - then));
}

std::string ago(const std::string& since) {
  const auto secs = seconds_since(since);
  if (!secs) return "at " + since;
  if (*secs < 120) return std::to_string(*secs) + " s ago";
  if (*secs < 2 * 3600) return std::to_string(*secs / 60) + " min ago";
  if (*secs < 2 * 86400) return std::to_string(*secs / 3600) + " h ago";
  return std::to_string(*secs / 86400) + " days ago";
}

}  // namespace

std::string session_state(const json& profile) {
  const auto it = profile.is_object() ? profile.find("session") : profile.end();
  if (it == profile.end() || !it->is_object()) return std::string();
  return text_of(*it, "state");
}

std::optional<std::string> session_cause(const json& profile) {
  const std::string state = session_state(profile);
  if (state.empty()) return std::nullopt;  // an older service: nothing to add
  const json& session = profile["session"];
  const std::string name = quoted_profile(text_of(profile, "name"));
  const std::string url = text_of(profile, "server_url");
  if (state == "failed") {
    std::string cause = "the last login to " + url + " failed " + ago(text_of(session, "since"));
    const std::string error = text_of(session, "error");
    if (!error.empty()) cause += ": " + error;
    return cause;
  }
  if (state == "none") return "profile " + name + " has no username and password, so it never logs in";
  if (state == "pending") return "profile " + name + " has not logged in yet";
  if (state == "active") return std::nullopt;
  return "profile " + name + "'s session is " + state;
}

std::optional<json> Context::describe(const std::string& name) {
  const CallOutcome described = call("describe_profiles");
  if (!described.ok() || !described.value.is_array()) return std::nullopt;
  for (const auto& p : described.value) {
    if (!p.is_object()) continue;
    // No name: the service's default, the first profile by name.
    if (name.empty() || text_of(p, "name") == name) return p;
  }
  return std::nullopt;
}

std::optional<std::string> Context::missing_token_cause() {
  const auto profile = describe(last_profile_);
  if (!profile) return std::nullopt;
  return session_cause(*profile);
}

void Context::explain_empty_list(const char* what, const char* outside_admin_mode) {
  const auto profile = describe(last_profile_);
  if (!profile) return;
  const std::string none = std::string("no ") + what + " listed: ";
  if (const auto cause = session_cause(*profile)) {
    note(none + *cause);
  } else {
    // A homeserver that went away after the login leaves the list as empty as a new server's.
    const json params = {{"profile", text_of(*profile, "name")}};
    const CallOutcome health = call("health", params);
    const auto reachable = health.ok() && health.value.is_object() ? health.value.find("server_reachable")
                                                                    : health.value.end();
    if (reachable != health.value.end() && reachable->is_boolean() && !reachable->get<bool>()) {
      note(none + "the homeserver at " + text_of(*profile, "server_url") + " does not answer");
    }
  }
  const auto api = profile->find("admin_api");
  if (api == profile->end() || !api->is_string()) note(outside_admin_mode);
}

}  // namespace roomwell::cli
