#pragma once
// The homeserver a profile in admin mode meets before its first call: the login, the version
// probe, whoami and the check that the account is a server administrator.

#include <string>

#include <nlohmann/json.hpp>

#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {

// `user_id` logs in with access token `token` and is an administrator of a Synapse 1.67.0.
inline void script_admin_server(fakes::FakeHomeserver& hs, const std::string& user_id = "@root:hs.test",
                                const std::string& token = "tok-root") {
  using fakes::Reply;
  std::string segment;  // the id as one path segment
  for (char c : user_id) segment += c == '@' ? "%40" : c == ':' ? "%3A" : std::string(1, c);
  hs.on("POST", "/_matrix/client/v3/login", Reply::json(200, {{"access_token", token}, {"user_id", user_id}}));
  hs.on("GET", "/_matrix/federation/v1/version",
        Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.67.0"}}}}));
  hs.on("GET", "/_matrix/client/v3/account/whoami", Reply::json(200, {{"user_id", user_id}}));
  hs.on("GET", "/_synapse/admin/v1/users/" + segment + "/admin", Reply::json(200, {{"admin", true}}));
}

}  // namespace roomwell::blackbox
