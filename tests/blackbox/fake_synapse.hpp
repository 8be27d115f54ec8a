#pragma once
// What the tests' fake homeserver plays: the paths the daemon calls on a Synapse, and the
// replies a profile in admin mode meets before its first call.

#include <string>

#include <nlohmann/json.hpp>

#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {

// Paths as the fake homeserver records them (without the query).
inline const std::string kLogin = "/_matrix/client/v3/login";
inline const std::string kLogout = "/_matrix/client/v3/logout";
inline const std::string kWhoami = "/_matrix/client/v3/account/whoami";
inline const std::string kVersion = "/_matrix/federation/v1/version";
inline const std::string kV1 = "/_synapse/admin/v1";
inline const std::string kV2 = "/_synapse/admin/v2";
inline const std::string kUsers = "/_synapse/admin/v2/users";
inline const std::string kRooms = "/_synapse/admin/v1/rooms";

// The login, the version probe, whoami and the check that the account is a server administrator:
// `user_id` logs in with access token `token` and is an administrator of a Synapse 1.67.0.
inline void script_admin_server(fakes::FakeHomeserver& hs, const std::string& user_id = "@root:hs.test",
                                const std::string& token = "tok-root") {
  using fakes::Reply;
  std::string segment;  // the id as one path segment
  for (char c : user_id) segment += c == '@' ? "%40" : c == ':' ? "%3A" : std::string(1, c);
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", token}, {"user_id", user_id}}));
  hs.on("GET", kVersion, Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.67.0"}}}}));
  hs.on("GET", kWhoami, Reply::json(200, {{"user_id", user_id}}));
  hs.on("GET", kV1 + "/users/" + segment + "/admin", Reply::json(200, {{"admin", true}}));
}

}  // namespace roomwell::blackbox
