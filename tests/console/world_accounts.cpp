// The administration API of homeserver alpha for the account, token and media pages: one user
// (carol) with devices, sessions, rooms and media, registration tokens that change as they are
// created and deleted, and media usage.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::console_test {

using fakes::RecordedRequest;
using fakes::Reply;
using nlohmann::json;

// Apart from the registration tokens the replies are fixed: a PUT, POST or DELETE on Carol's
// account or media leaves what the GET routes return unchanged. A test should check such actions
// by the requests sent, not by a later listing.
void script_alpha_accounts(fakes::FakeHomeserver& hs) {
  const std::string v1 = "/_synapse/admin/v1";
  // Carol's routes are split over two API versions: her account and devices are under v2, her
  // rooms, rights, media and shadow-ban under v1.
  const std::string carol1 = v1 + "/users/%40carol%3Aalpha.hs";
  const std::string carol2 = "/_synapse/admin/v2/users/%40carol%3Aalpha.hs";
  hs.on("GET", "/_matrix/client/v3/account/whoami", Reply::json(200, {{"user_id", "@admin:alpha.hs"}}));
  // creation_ts is in seconds, while the last_seen values below are in milliseconds; the phone was
  // seen 60 seconds after the account was made.
  hs.on("GET", carol2,
        Reply::json(200, {{"name", "@carol:alpha.hs"}, {"displayname", "Carol"}, {"admin", 0}, {"deactivated", 0},
                          {"shadow_banned", 0}, {"creation_ts", 1718000000}, {"threepids", json::array()}}));
  // The laptop has no last_seen fields at all, so the reader of this list must accept devices
  // without them.
  hs.on("GET", carol2 + "/devices",
        Reply::json(200, {{"devices", json::array({{{"device_id", "PHONE"}, {"display_name", "Carol's phone"},
                                                    {"last_seen_ip", "10.0.0.7"}, {"last_seen_ts", 1718000060000},
                                                    {"last_seen_user_agent", "Element Android"}},
                                                   {{"device_id", "LAPTOP"}, {"display_name", "Laptop"}}})},
                          {"total", 2}}));
  // The one connection has the address, time and client of the phone in the device list; keep the
  // two in step.
  hs.on("GET", v1 + "/whois/%40carol%3Aalpha.hs",
        Reply::json(200, {{"devices", {{"", {{"sessions", json::array({{{"connections",
            json::array({{{"ip", "10.0.0.7"}, {"last_seen", 1718000060000}, {"user_agent", "Element Android"}}})}}})}}}}}}));
  hs.on("GET", carol1 + "/joined_rooms", Reply::json(200, {{"joined_rooms", {"!lobby:alpha.hs"}}}));
  hs.on("GET", carol1 + "/admin", Reply::json(200, {{"admin", false}}));
  // The length is 3 * 1024 * 1024 bytes. The usage statistics below repeat it with a count of 1,
  // so a change here belongs there too.
  hs.on("GET", carol1 + "/media",
        Reply::json(200, {{"media", json::array({{{"media_id", "CatPic"}, {"media_type", "image/png"}, {"media_length", 3145728},
                                                  {"upload_name", "cat.png"}, {"created_ts", 1600000000000},
                                                  {"last_access_ts", 1600000000000}, {"quarantined_by", nullptr},
                                                  {"safe_from_quarantine", false}}})},
                          {"total", 1}}));
  hs.on("GET", v1 + "/statistics/users/media",
        Reply::json(200, {{"users", json::array({{{"user_id", "@carol:alpha.hs"}, {"displayname", "Carol"},
                                                  {"media_count", 1}, {"media_length", 3145728}}})},
                          {"total", 1}}));
  // Names the one file whatever limits the request carries.
  hs.on("POST", v1 + "/media/alpha.hs/delete", Reply::json(200, {{"deleted_media", {"CatPic"}}, {"total", 1}}));

  // Registration tokens: "abcd" from the start; "welcome" once the page creates it.
  struct Tokens {
    std::mutex mutex;
    // One of three uses is completed and none is pending, so two are left.
    json list = json::array({{{"token", "abcd"}, {"uses_allowed", 3}, {"pending", 0}, {"completed", 1},
                              {"expiry_time", nullptr}}});
  };
  // Requests arrive after this function has returned, so the handlers share ownership of the list
  // and its mutex.
  auto tokens = std::make_shared<Tokens>();
  hs.on("GET", v1 + "/registration_tokens", [tokens](const RecordedRequest&) {
    std::lock_guard lock(tokens->mutex);
    return Reply::json(200, {{"registration_tokens", tokens->list}});
  });
  // A body without "token" gets a fixed generated name, which keeps tests repeatable. Missing
  // limits are stored as null, meaning unlimited uses and no expiry; contains is checked first
  // because reading a missing key of a const json is undefined.
  hs.on("POST", v1 + "/registration_tokens/new", [tokens](const RecordedRequest& r) {
    const json body = r.json();
    json token = {{"token", body.value("token", std::string("Gen3rated-Token"))},
                  {"uses_allowed", body.contains("uses_allowed") ? body["uses_allowed"] : json()},
                  {"pending", 0}, {"completed", 0},
                  {"expiry_time", body.contains("expiry_time") ? body["expiry_time"] : json()}};
    std::lock_guard lock(tokens->mutex);
    tokens->list.push_back(token);
    return Reply::json(200, token);
  });
  // Just these three names have routes of their own. A token created under another name shows in
  // the list, but a test that opens, edits or deletes it must add the name here.
  for (const std::string name : {"abcd", "welcome", "Gen3rated-Token"}) {
    const std::string path = v1 + "/registration_tokens/" + name;
    // The caller must hold the mutex, and must drop the pointer before the list changes, since
    // adding or replacing entries can invalidate it.
    auto find = [tokens, name]() -> json* {
      for (auto& t : tokens->list) {
        if (t["token"] == name) return &t;
      }
      return nullptr;
    };
    // Gives 404 for "welcome" until it is created, and again once it is deleted.
    hs.on("GET", path, [tokens, find](const RecordedRequest&) {
      std::lock_guard lock(tokens->mutex);
      json* t = find();
      return t ? Reply::json(200, *t) : Reply::json(404, {{"errcode", "M_NOT_FOUND"}, {"error", "No such token"}});
    });
    hs.on("PUT", path, [tokens, find](const RecordedRequest& r) {
      std::lock_guard lock(tokens->mutex);
      json* t = find();
      if (t == nullptr) return Reply::json(404, {{"errcode", "M_NOT_FOUND"}, {"error", "No such token"}});
      const json body = r.json();
      // Merges the body into the stored token: {"uses_allowed": 5} changes that field and leaves
      // the counts and expiry as they were.
      for (const auto& [key, value] : body.items()) (*t)[key] = value;
      return Reply::json(200, *t);
    });
    hs.on("DELETE", path, [tokens, name](const RecordedRequest&) {
      std::lock_guard lock(tokens->mutex);
      // Builds a new list without the name. Deleting a token that isn't there changes nothing and
      // still gives 200.
      json kept = json::array();
      for (const auto& t : tokens->list) {
        if (t["token"] != name) kept.push_back(t);
      }
      tokens->list = kept;
      return Reply::json(200, json::object());
    });
  }
  // Device logouts, rights, shadow-bans, quarantine and deletion: accepted.
  hs.on("POST", carol2 + "/delete_devices", Reply::json(200, json::object()));
  hs.on("PUT", carol1 + "/admin", Reply::json(200, json::object()));
  hs.on("POST", carol1 + "/shadow_ban", Reply::json(200, json::object()));
  hs.on("DELETE", carol1 + "/shadow_ban", Reply::json(200, json::object()));
  hs.on("POST", v1 + "/media/quarantine/alpha.hs/CatPic", Reply::json(200, json::object()));
  hs.on("DELETE", v1 + "/media/alpha.hs/CatPic", Reply::json(200, {{"deleted_media", {"CatPic"}}, {"total", 1}}));
}

}  // namespace roomwell::console_test
