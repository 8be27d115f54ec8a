#pragma once
// Connection profiles: one TOML file per homeserver in profile_dir(), read once at start-up.

#include <optional>
#include <string>
#include <unordered_map>

namespace roomwell::profile {

// Which homeserver administration API a profile's methods use; None keeps the client API alone.
enum class AdminApi { None, Synapse };

struct ProfileConfig {
  std::string server_url;
  std::string username;
  std::string password;
  std::optional<std::string> registration_token;
  AdminApi admin_api = AdminApi::None;  // key `admin_api`: absent, or "synapse"
};

// The key's value as written in a profile file: "synapse", or nothing for AdminApi::None.
std::optional<std::string> admin_api_name(AdminApi api);

using ProfileTable = std::unordered_map<std::string, ProfileConfig>;

// The profile used when no profile file loads: "local" at http://127.0.0.1:6167, no credentials.
ProfileConfig implicit_profile();

// Reads every *.toml entry of profile_dir(); unreadable or invalid files are logged (WARN, never
// quoting file text) and skipped. Never empty: falls back to the implicit "local" profile.
// Blocking file work: call it off the I/O threads.
ProfileTable load_profiles();

}  // namespace roomwell::profile
