// The account, registration-token and media methods of a profile in admin mode against a scripted
// homeserver: the exact requests each sends and what it answers, dry runs (reads only), the
// demotion guard, the checks made before anything is sent, and tokens kept out of the logs.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"
#include "rpc_text.hpp"

namespace roomwell::blackbox {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using json = nlohmann::json;

// @a:hs.test as it stands in a request path, with @ as %40 and the colon as %3A. Requests are
// compared as text, so the encoding has to match to the letter.
const std::string kUserA = "%40a%3Ahs.test";

// The two profiles of the fixture differ only in the admin_api line, which is what puts "adm" in
// admin mode and leaves "plain" out of it.
std::string profile_text(const std::string& url, bool admin) {
  std::string text = "server_url = \"" + url + "\"\nusername = \"root\"\npassword = \"pw-root\"\n";
  if (admin) text += "admin_api = \"synapse\"\n";
  return text;
}

// One line per request in the order received: method, target with its query, and the body when
// there is one. An empty JSON object therefore shows as a trailing {}, which tells a POST with {}
// from a request without a body.
std::vector<std::string> requests_of(const FakeHomeserver& hs) {
  std::vector<std::string> out;
  for (const auto& r : hs.requests()) out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
  return out;
}

// The answer is compared as text. json writes its keys sorted, so the order in which the expected
// fields are listed in this file does not matter.
std::string ok(const json& value) { return result(value.dump()); }

// Each test gets its own scripted homeserver, directory and daemon. SetUp brings them to the point
// where profile adm is known to be an administrator and logged in, and the tests then compare the
// whole traffic of each call.
class AccountsMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    // The homeserver's replies and both profiles are in place before the daemon starts, because
    // the daemon checks adm's account on its own, without waiting for a call.
    script_admin_server(hs_);
    write_profile(dir_.path() / "home", "adm", profile_text(hs_.url(), true));
    write_profile(dir_.path() / "home", "plain", profile_text(hs_.url(), false));
    daemon_ = std::make_unique<Daemon>(dir_.path());
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->out() << daemon_->err();
    // Listening does not yet mean that the administrator check is through. Going on without this
    // wait could mix its requests into those of a test.
    ASSERT_TRUE(daemon_->wait_stdout("Profile 'adm' account is a server administrator")) << daemon_->out();
    // The first call logs in; the requests of the cases start after it.
    hs_.on("GET", kV2 + "/users/%40warm%3Ahs.test", Reply::json(200, json::object()));
    // Only the login matters here, so the answer is not looked at. A user that no test names keeps
    // this reply apart from the replies they script.
    call("get_user", {{"user_id", "@warm:hs.test"}});
    hs_.clear_requests();
  }

  std::string call(const std::string& method, const json& params) {
    return rpc(daemon_->socket_path(), method, params);
  }

  // One call with its expected answer and the complete list of requests it may cause. An empty
  // list means that nothing may reach the homeserver.
  struct Case {
    const char* method;
    json params;
    std::string answer;
    std::vector<std::string> requests;  // in order; compared as a set where `any_order`
    bool any_order = false;
  };

  // Runs the cases one after another against the same homeserver. Replies scripted with on stay in
  // force from case to case, while the request log starts empty for each.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
      // Cleared before every call, so that the list compared below holds this case's requests
      // alone.
      hs_.clear_requests();
      EXPECT_EQ(call(c.method, c.params), c.answer);
      auto sent = requests_of(hs_);
      auto expected = c.requests;
      if (c.any_order) {
        // Sorting both lists drops the order but keeps repeats, so a request sent twice still
        // fails the case.
        std::sort(sent.begin(), sent.end());
        std::sort(expected.begin(), expected.end());
      }
      EXPECT_EQ(sent, expected);
    }
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // daemon goes before the directory and the homeserver it works with.
  FakeHomeserver hs_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

// The homeserver's form of the account, with 0 and 1 for the flags. The answer expected from
// get_user has booleans instead and leaves is_guest out.
const json kUserRecord = {{"name", "@a:hs.test"},   {"displayname", "A"},        {"avatar_url", "mxc://hs.test/av"},
                          {"admin", 0},             {"deactivated", 0},          {"shadow_banned", 1},
                          {"creation_ts", 1600000000}, {"user_type", nullptr},   {"is_guest", 0},
                          {"threepids", json::array({{{"medium", "email"}, {"address", "a@hs.test"},
                                                      {"added_at", 1}, {"validated_at", 2}}})}};
// D2 comes without a name, address or user agent, to show that the answer still carries those
// fields, as null. The user_id in each entry is not passed on.
const json kDevices = {
    {"devices", json::array({{{"device_id", "D1"}, {"display_name", "phone"}, {"last_seen_ip", "10.0.0.1"},
                              {"last_seen_ts", 100}, {"last_seen_user_agent", "UA"}, {"user_id", "@a:hs.test"}},
                             {{"device_id", "D2"}, {"last_seen_ts", nullptr}, {"user_id", "@a:hs.test"}}})},
    {"total", 2}};
// Two connections, last seen at 100 and at 300 and listed here oldest first. The later one gives
// get_user its last_seen_ts, although the newest device entry says 100; list_user_sessions has to
// turn the order round.
const json kWhois = {
    {"user_id", "@a:hs.test"},
    {"devices", {{"", {{"sessions", json::array({{{"connections",
                                                   json::array({{{"ip", "10.0.0.1"}, {"last_seen", 100}, {"user_agent", "UA"}},
                                                                {{"ip", "10.0.0.2"}, {"last_seen", 300}, {"user_agent", "UB"}}})}}})}}}}}};
// Serves both as the homeserver's reply and as the expected answer, so a token record must come
// through unchanged, its null expiry_time included.
const json kTokenRecord = {{"token", "abcd"}, {"uses_allowed", 3}, {"pending", 0}, {"completed", 1}, {"expiry_time", nullptr}};
// Used as reply and as expected answer alike: the entries of list_user_media pass through as they
// are.
const json kMediaEntry = {{"media_id", "M1"},         {"media_type", "image/png"}, {"media_length", 67},
                          {"upload_name", "a.png"},  {"created_ts", 100400},      {"last_access_ts", nullptr},
                          {"quarantined_by", nullptr}, {"safe_from_quarantine", false}};

// Scripts a reply for every route first, then runs the table. A method that picks a wrong path,
// query or body fails on the request comparison even when its answer would look right.
TEST_F(AccountsMedia, EachMethodSendsItsRequest) {
  const std::string ua1 = kV1 + "/users/" + kUserA;
  const std::string ua2 = kV2 + "/users/" + kUserA;
  const std::string whois = kV1 + "/whois/" + kUserA;
  const std::string tokens = kV1 + "/registration_tokens";
  hs_.on("GET", ua2, Reply::json(200, kUserRecord));
  hs_.on("GET", ua2 + "/devices", Reply::json(200, kDevices));
  hs_.on("GET", whois, Reply::json(200, kWhois));
  hs_.on("GET", ua1 + "/joined_rooms", Reply::json(200, {{"joined_rooms", {"!b:hs.test", "!a:hs.test"}}, {"total", 2}}));
  hs_.on("POST", ua2 + "/delete_devices", Reply::json(200, json::object()));
  hs_.on("PUT", ua1 + "/admin", Reply::json(200, json::object()));
  hs_.on("POST", ua1 + "/shadow_ban", Reply::json(200, json::object()));
  hs_.on("DELETE", ua1 + "/shadow_ban", Reply::json(200, json::object()));
  // on_target matches the target with its query, whereas on goes by the path alone, as the media
  // route below shows: it also answers requests with from and limit. The filtered list can thus
  // have its own reply beside the plain one.
  hs_.on_target("GET", tokens + "?valid=true", Reply::json(200, {{"registration_tokens", json::array({kTokenRecord})}}));
  // The 5 is no token record. The expected answer holds the record alone, so entries of the wrong
  // type are dropped rather than failing the call.
  hs_.on("GET", tokens, Reply::json(200, {{"registration_tokens", json::array({kTokenRecord, 5})}}));
  hs_.on("POST", tokens + "/new", Reply::json(200, kTokenRecord));
  hs_.on("PUT", tokens + "/abcd", Reply::json(200, kTokenRecord));
  hs_.on("DELETE", tokens + "/abcd", Reply::json(200, json::object()));
  hs_.on("GET", ua1 + "/media", Reply::json(200, {{"media", json::array({kMediaEntry})}, {"next_token", 51}, {"total", 60}}));
  hs_.on("GET", kV1 + "/room/%21r%3Ahs.test/media",
         Reply::json(200, {{"local", {"mxc://hs.test/M1"}}, {"remote", {"mxc://far.test/R1", 7}}}));
  hs_.on("POST", kV1 + "/media/quarantine/hs.test/M1", Reply::json(200, json::object()));
  hs_.on("POST", kV1 + "/media/unquarantine/hs.test/M1", Reply::json(200, json::object()));
  hs_.on("POST", kV1 + "/room/%21r%3Ahs.test/media/quarantine", Reply::json(200, {{"num_quarantined", 3}}));
  hs_.on("POST", kV1 + "/user/" + kUserA + "/media/quarantine", Reply::json(200, {{"num_quarantined", 2}}));
  hs_.on("POST", kV1 + "/media/protect/M1", Reply::json(200, json::object()));
  hs_.on("POST", kV1 + "/media/unprotect/M1", Reply::json(200, json::object()));
  hs_.on("DELETE", kV1 + "/media/hs.test/M1", Reply::json(200, {{"deleted_media", {"M1"}}, {"total", 1}}));
  hs_.on("DELETE", ua1 + "/media", Reply::json(200, {{"deleted_media", {"M1", "M2"}}, {"total", 2}}));
  hs_.on("POST", kV1 + "/media/hs.test/delete", Reply::json(200, {{"deleted_media", {"M3"}}, {"total", 1}}));
  hs_.on("POST", kV1 + "/purge_media_cache", Reply::json(200, {{"deleted", 4}}));
  hs_.on("GET", kV1 + "/statistics/users/media",
         Reply::json(200, {{"users", json::array({{{"user_id", "@a:hs.test"}, {"displayname", "A"}, {"media_count", 2},
                                                   {"media_length", 134}}})},
                           {"total", 1}}));

  // Put together from three replies: the account record, the number of entries in the device list
  // (2) and the latest connection from whois (300). This is why the get_user case expects three
  // requests.
  const json user = {{"user_id", "@a:hs.test"},   {"displayname", "A"},    {"avatar_url", "mxc://hs.test/av"},
                     {"admin", false},            {"deactivated", false},  {"shadow_banned", true},
                     {"creation_ts", 1600000000}, {"user_type", nullptr},  {"devices", 2},
                     {"last_seen_ts", 300},
                     {"threepids", json::array({{{"medium", "email"}, {"address", "a@hs.test"}, {"added_at", 1},
                                                 {"validated_at", 2}}})}};
  // The same five fields for each device, with null where the homeserver left one out.
  const json devices = json::array(
      {{{"device_id", "D1"}, {"display_name", "phone"}, {"last_seen_ip", "10.0.0.1"}, {"last_seen_ts", 100},
        {"last_seen_user_agent", "UA"}},
       {{"device_id", "D2"}, {"display_name", nullptr}, {"last_seen_ip", nullptr}, {"last_seen_ts", nullptr},
        {"last_seen_user_agent", nullptr}}});
  // Newest first, so the connection seen at 300 precedes the one at 100, the reverse of the whois
  // reply.
  const json sessions = json::array(
      {{{"device_id", nullptr}, {"ip", "10.0.0.2"}, {"user_agent", "UB"}, {"last_seen_ts", 300}},
       {{"device_id", nullptr}, {"ip", "10.0.0.1"}, {"user_agent", "UA"}, {"last_seen_ts", 100}}});
  const json deleted2 = {{"deleted_media", {"M1", "M2"}}, {"total", 2}};

  // Params come as an object or as an array by position, where the profile may follow the user id.
  // A null uses_allowed is left out when a token is created but sent as null when one is updated.
  // Rooms come back sorted, and the 7 among the remote media is dropped. Quarantining a single
  // file answers count 1 although the reply has no number. Deleting one file or old media asks
  // whoami first; granting administrator rights needs no read beforehand.
  run({
      {"get_user", {{"user_id", "@a:hs.test"}}, ok(user),
       {"GET " + ua2, "GET " + ua2 + "/devices", "GET " + whois}, true},
      {"list_user_devices", json::array({"@a:hs.test", "adm"}), ok(devices), {"GET " + ua2 + "/devices"}},
      {"delete_user_devices", {{"user_id", "@a:hs.test"}, {"device_ids", {"D1", "D2"}}}, ok(true),
       {"POST " + ua2 + R"(/delete_devices {"devices":["D1","D2"]})"}},
      {"list_user_sessions", {{"user_id", "@a:hs.test"}}, ok(sessions), {"GET " + whois}},
      {"list_user_rooms", {{"user_id", "@a:hs.test"}}, ok({"!a:hs.test", "!b:hs.test"}), {"GET " + ua1 + "/joined_rooms"}},
      {"set_user_admin", {{"user_id", "@a:hs.test"}, {"admin", true}}, ok(true), {"PUT " + ua1 + R"(/admin {"admin":true})"}},
      {"set_shadow_ban", {{"user_id", "@a:hs.test"}, {"shadow_banned", true}}, ok(true), {"POST " + ua1 + "/shadow_ban {}"}},
      {"set_shadow_ban", json::array({"@a:hs.test", false}), ok(true), {"DELETE " + ua1 + "/shadow_ban"}},
      {"list_registration_tokens", {{"valid", true}}, ok(json::array({kTokenRecord})), {"GET " + tokens + "?valid=true"}},
      {"list_registration_tokens", json::object(), ok(json::array({kTokenRecord})), {"GET " + tokens}},
      {"create_registration_token", {{"uses_allowed", 3}, {"length", 16}}, ok(kTokenRecord),
       {"POST " + tokens + R"(/new {"length":16,"uses_allowed":3})"}},
      {"create_registration_token", {{"token", "abcd"}, {"uses_allowed", nullptr}, {"expiry_time", 4781243146000}},
       ok(kTokenRecord), {"POST " + tokens + R"(/new {"expiry_time":4781243146000,"token":"abcd"})"}},
      {"update_registration_token", {{"token", "abcd"}, {"uses_allowed", nullptr}}, ok(kTokenRecord),
       {"PUT " + tokens + R"(/abcd {"uses_allowed":null})"}},
      {"update_registration_token", {{"token", "abcd"}, {"expiry_time", 5}, {"uses_allowed", 1}}, ok(kTokenRecord),
       {"PUT " + tokens + R"(/abcd {"expiry_time":5,"uses_allowed":1})"}},
      {"delete_registration_token", {{"token", "abcd"}}, ok(true), {"DELETE " + tokens + "/abcd"}},
      {"list_user_media", {{"user_id", "@a:hs.test"}}, ok({{"media", {kMediaEntry}}, {"next_token", 51}, {"total", 60}}),
       {"GET " + ua1 + "/media?from=0&limit=50"}},
      {"list_user_media", {{"user_id", "@a:hs.test"}, {"from", 50}, {"limit", 100}, {"order_by", "media_length"}, {"dir", "b"}},
       ok({{"media", {kMediaEntry}}, {"next_token", 51}, {"total", 60}}),
       {"GET " + ua1 + "/media?from=50&limit=100&order_by=media_length&dir=b"}},
      {"list_room_media", {{"room_id", "!r:hs.test"}}, ok({{"local", {"mxc://hs.test/M1"}}, {"remote", {"mxc://far.test/R1"}}}),
       {"GET " + kV1 + "/room/%21r%3Ahs.test/media"}},
      {"quarantine_media", {{"media", "mxc://hs.test/M1"}}, ok({{"count", 1}}),
       {"POST " + kV1 + "/media/quarantine/hs.test/M1 {}"}},
      {"quarantine_media", {{"media", "mxc://hs.test/M1"}, {"undo", true}}, ok({{"count", 1}}),
       {"POST " + kV1 + "/media/unquarantine/hs.test/M1 {}"}},
      {"quarantine_media", {{"room_id", "!r:hs.test"}}, ok({{"count", 3}}),
       {"POST " + kV1 + "/room/%21r%3Ahs.test/media/quarantine {}"}},
      {"quarantine_media", {{"user_id", "@a:hs.test"}}, ok({{"count", 2}}),
       {"POST " + kV1 + "/user/" + kUserA + "/media/quarantine {}"}},
      {"protect_media", {{"media_id", "M1"}}, ok(true), {"POST " + kV1 + "/media/protect/M1 {}"}},
      {"protect_media", {{"media_id", "mxc://hs.test/M1"}, {"undo", true}}, ok(true), {"POST " + kV1 + "/media/unprotect/M1 {}"}},
      {"delete_media", {{"media", "mxc://hs.test/M1"}}, ok({{"deleted_media", {"M1"}}, {"total", 1}}),
       {"GET " + kWhoami, "DELETE " + kV1 + "/media/hs.test/M1"}},
      // Fewer than a batch of 100 deleted: the user has none left.
      {"delete_media", {{"user_id", "@a:hs.test"}}, ok(deleted2), {"DELETE " + ua1 + "/media?limit=100"}},
      {"delete_old_media", {{"before_ts", 1700000000000}, {"size_gt", 10}, {"keep_profiles", false}},
       ok({{"deleted_media", {"M3"}}, {"total", 1}}),
       {"GET " + kWhoami, "POST " + kV1 + "/media/hs.test/delete?before_ts=1700000000000&size_gt=10&keep_profiles=false {}"}},
      {"delete_old_media", json::array({1700000000000}), ok({{"deleted_media", {"M3"}}, {"total", 1}}),
       {"GET " + kWhoami, "POST " + kV1 + "/media/hs.test/delete?before_ts=1700000000000&size_gt=0&keep_profiles=true {}"}},
      {"purge_remote_media", {{"before_ts", 1700000000000}}, ok({{"deleted", 4}}),
       {"POST " + kV1 + "/purge_media_cache?before_ts=1700000000000 {}"}},
      {"media_usage", json::object(),
       ok({{"users", json::array({{{"user_id", "@a:hs.test"}, {"displayname", "A"}, {"media_count", 2},
                                   {"media_length", 134}}})},
           {"next_token", nullptr},
           {"total", 1}}),
       {"GET " + kV1 + "/statistics/users/media?from=0&limit=50&order_by=media_length&dir=b"}},
      {"media_usage", {{"order_by", "user_id"}, {"dir", "f"}, {"search", "a b"}, {"limit", 5}, {"from", 10}},
       ok({{"users", json::array({{{"user_id", "@a:hs.test"}, {"displayname", "A"}, {"media_count", 2},
                                   {"media_length", 134}}})},
           {"next_token", nullptr},
           {"total", 1}}),
       {"GET " + kV1 + "/statistics/users/media?from=10&limit=5&order_by=user_id&dir=f&search_term=a%20b"}},
  });
}

// A user's media deleted in rounds while full batches come back; a round without anything new ends.
TEST_F(AccountsMedia, UserMediaDeletedInRounds) {
  const std::string path = kV1 + "/users/" + kUserA + "/media";
  json full = json::array();
  // Exactly the 100 that the request's limit allows. A full batch may mean that more is left, so
  // it has to lead to another round.
  for (int i = 0; i < 100; ++i) full.push_back("F" + std::to_string(i));
  // Replies given with once are used up in the order they were scripted: first the full batch,
  // then the single L1.
  hs_.once("DELETE", path, Reply::json(200, {{"deleted_media", full}, {"total", 100}}));
  hs_.once("DELETE", path, Reply::json(200, {{"deleted_media", {"L1"}}, {"total", 1}}));
  // The answer joins the rounds: 100 ids and L1 make 101, under one total.
  json all = full;
  all.push_back("L1");
  run({{"delete_media", {{"user_id", "@a:hs.test"}}, ok({{"deleted_media", all}, {"total", 101}}),
        {"DELETE " + path + "?limit=100", "DELETE " + path + "?limit=100"}}});
  // A homeserver that keeps answering the same full batch is not believed for ever.
  hs_.on("DELETE", path, Reply::json(200, {{"deleted_media", full}, {"total", 100}}));
  // The first round brings 100 new ids and the second the same 100 again. That ends the loop after
  // two requests, and the repeats are not counted: the total is 100, not 200.
  run({{"delete_media", {{"user_id", "@a:hs.test"}}, ok({{"deleted_media", full}, {"total", 100}}),
        {"DELETE " + path + "?limit=100", "DELETE " + path + "?limit=100"}}});
}

// Only GET replies are scripted, and each case lists its requests in full, so a dry run that wrote
// something would fail the comparison. Some cases expect no request at all because the params
// already say everything the answer needs.
TEST_F(AccountsMedia, DryRunsOnlyRead) {
  const std::string ua1 = kV1 + "/users/" + kUserA;
  const std::string ua2 = kV2 + "/users/" + kUserA;
  hs_.on("GET", ua2 + "/devices", Reply::json(200, kDevices));
  hs_.on("GET", ua1 + "/admin", Reply::json(200, {{"admin", false}}));
  hs_.on("GET", ua2, Reply::json(200, kUserRecord));
  hs_.on("GET", kV1 + "/registration_tokens/abcd", Reply::json(200, kTokenRecord));
  hs_.on("GET", kV1 + "/room/%21r%3Ahs.test/media",
         Reply::json(200, {{"local", {"mxc://hs.test/M1"}}, {"remote", {"mxc://far.test/R1"}}}));
  // Two pages of a's media: one old and large, one protected, one new, one quarantined.
  json page1 = json::array({{{"media_id", "O1"}, {"media_length", 500}, {"created_ts", 10}, {"last_access_ts", nullptr}},
                            {{"media_id", "P1"}, {"media_length", 500}, {"created_ts", 10}, {"safe_from_quarantine", true}}});
  // With page1 the sizes add up to 500 + 500 + 700 + 900 = 2600, the total_size expected for the
  // user below.
  json page2 = json::array({{{"media_id", "N1"}, {"media_length", 700}, {"created_ts", 10}, {"last_access_ts", 5000}},
                            {{"media_id", "Q1"}, {"media_length", 900}, {"created_ts", 10}, {"quarantined_by", "@root:hs.test"}}});
  // The next_token of 2 becomes the from of the second request. That page has no next_token, which
  // ends the reading.
  hs_.on_target("GET", ua1 + "/media?from=0&limit=100", Reply::json(200, {{"media", page1}, {"next_token", 2}, {"total", 4}}));
  hs_.on_target("GET", ua1 + "/media?from=2&limit=100", Reply::json(200, {{"media", page2}, {"total", 4}}));
  // @z:hs.test has a media_count of 0, so no media list may be asked for it. The old-media cases
  // expect just this request and the two pages of @a:hs.test.
  hs_.on_target("GET", kV1 + "/statistics/users/media?from=0&limit=100",
                Reply::json(200, {{"users", json::array({{{"user_id", "@a:hs.test"}, {"media_count", 4}},
                                                         {{"user_id", "@z:hs.test"}, {"media_count", 0}}})},
                                  {"total", 2}}));
  const std::string pages[] = {"GET " + ua1 + "/media?from=0&limit=100", "GET " + ua1 + "/media?from=2&limit=100"};

  // Wraps the two parts that differ between the cases, the sentence and its details, in the common
  // form of a dry run's answer.
  auto dry = [](std::string would, json details) {
    return ok({{"dry_run", true}, {"would", std::move(would)}, {"details", std::move(details)}});
  };
  json d1 = kDevices["devices"][0];
  // D1 as the homeserver lists it, less its user_id, which the answer names once beside the device
  // list.
  json d1_record = {{"device_id", "D1"}, {"display_name", "phone"}, {"last_seen_ip", "10.0.0.1"}, {"last_seen_ts", 100},
                    {"last_seen_user_agent", "UA"}};
  // X9 is not among the account's devices, hence 1 of 2. The record already says shadow_banned 1,
  // so banning would change nothing. The user's media count takes in all four files, protected and
  // quarantined ones too. For old media O1 was never accessed, so its creation at 10 is what lies
  // before 1000. Its 500 bytes pass size_gt 100 but not size_gt 500, since the size must be
  // strictly larger. The note on avatars appears only with keep_profiles true.
  run({
      {"delete_user_devices", {{"user_id", "@a:hs.test"}, {"device_ids", {"D1", "X9"}}, {"dry_run", true}},
       dry("log out 1 of the 2 named devices of @a:hs.test; the others are not devices of this account",
           {{"user_id", "@a:hs.test"}, {"devices", {d1_record}}, {"unknown", {"X9"}}}),
       {"GET " + ua2 + "/devices"}},
      {"set_user_admin", {{"user_id", "@a:hs.test"}, {"admin", true}, {"dry_run", true}},
       dry("grant server administrator rights to @a:hs.test", {{"user_id", "@a:hs.test"}, {"admin", false}, {"admin_after", true}}),
       {"GET " + ua1 + "/admin"}},
      {"set_shadow_ban", {{"user_id", "@a:hs.test"}, {"shadow_banned", true}, {"dry_run", true}},
       dry("change nothing: @a:hs.test already is shadow-banned",
           {{"user_id", "@a:hs.test"}, {"shadow_banned", true}, {"shadow_banned_after", true}}),
       {"GET " + ua2}},
      {"delete_registration_token", {{"token", "abcd"}, {"dry_run", true}},
       dry("delete the registration token abcd", kTokenRecord), {"GET " + kV1 + "/registration_tokens/abcd"}},
      {"quarantine_media", {{"media", "mxc://hs.test/M1"}, {"dry_run", true}},
       dry("quarantine mxc://hs.test/M1", {{"media", "mxc://hs.test/M1"}, {"count", 1}}), {}},
      {"quarantine_media", {{"room_id", "!r:hs.test"}, {"dry_run", true}},
       dry("quarantine the 2 media files known in !r:hs.test",
           {{"room_id", "!r:hs.test"}, {"count", 2},
            {"media", {{"local", {"mxc://hs.test/M1"}}, {"remote", {"mxc://far.test/R1"}}}}}),
       {"GET " + kV1 + "/room/%21r%3Ahs.test/media"}},
      {"quarantine_media", {{"user_id", "@a:hs.test"}, {"dry_run", true}},
       dry("quarantine the 4 media files uploaded by @a:hs.test",
           {{"user_id", "@a:hs.test"}, {"count", 4}, {"total_size", 2600}}),
       {pages[0], pages[1]}},
      {"delete_media", {{"media", "mxc://hs.test/M1"}, {"dry_run", true}},
       dry("delete the local media file mxc://hs.test/M1", {{"media", "mxc://hs.test/M1"}, {"count", 1}}),
       {"GET " + kWhoami}},
      {"delete_media", {{"user_id", "@a:hs.test"}, {"dry_run", true}},
       dry("delete the 4 media files (2600 bytes) uploaded by @a:hs.test",
           {{"user_id", "@a:hs.test"}, {"count", 4}, {"total_size", 2600}}),
       {pages[0], pages[1]}},
      // Only O1 matches: P1 is protected, N1 used since, Q1 quarantined; z has no media.
      {"delete_old_media", {{"before_ts", 1000}, {"size_gt", 100}, {"dry_run", true}},
       dry("delete up to 1 local media files (500 bytes) last used before 1000 ms and larger than 100 bytes",
           {{"count", 1}, {"total_size", 500}, {"before_ts", 1000}, {"size_gt", 100}, {"keep_profiles", true},
            {"note", "files in use as avatars are counted here but kept"}}),
       {"GET " + kV1 + "/statistics/users/media?from=0&limit=100", pages[0], pages[1]}},
      {"delete_old_media", {{"before_ts", 1000}, {"size_gt", 500}, {"keep_profiles", false}, {"dry_run", true}},
       dry("delete up to 0 local media files (0 bytes) last used before 1000 ms and larger than 500 bytes",
           {{"count", 0}, {"total_size", 0}, {"before_ts", 1000}, {"size_gt", 500}, {"keep_profiles", false}}),
       {"GET " + kV1 + "/statistics/users/media?from=0&limit=100", pages[0], pages[1]}},
      {"purge_remote_media", {{"before_ts", 1000}, {"dry_run", true}},
       dry("purge the cached remote media last used before 1000 ms", {{"before_ts", 1000}}), {}},
  });
}

// Taking administrator rights: never from the profile's own account or the last active
// administrator without force; the reads that decide come first.
TEST_F(AccountsMedia, DemotionGuard) {
  // The query asks for active accounts only, yet the scripted reply below also holds a deactivated
  // one, so the daemon has to look at the flag itself.
  const std::string list = kV2 + "/users?guests=false&deactivated=false&limit=250";
  const std::string put_b = "PUT " + kV1 + "/users/%40b%3Ahs.test/admin {\"admin\":false}";
  hs_.on("PUT", kV1 + "/users/%40b%3Ahs.test/admin", Reply::json(200, json::object()));
  hs_.on("PUT", kV1 + "/users/%40root%3Ahs.test/admin", Reply::json(200, json::object()));
  // b is the one that counts: c is an administrator but deactivated, and d is active but no
  // administrator. Taking b's rights would leave none.
  const json only_b = {{"users", json::array({{{"name", "@b:hs.test"}, {"admin", 1}, {"deactivated", 0}},
                                              {{"name", "@c:hs.test"}, {"admin", 1}, {"deactivated", 1}},
                                              {{"name", "@d:hs.test"}, {"admin", 0}}})}};
  hs_.on_target("GET", list, Reply::json(200, only_b));
  const std::string force = "force: true to do it all the same";
  // The checks go from cheap to costly. Whoami alone settles the profile's own account; only for
  // another account is the user list read as well. A dry run is refused just like the real call.
  // With force neither read is made and the PUT is the only request. That PUT does not change the
  // scripted list, so b still counts as administrator there.
  run({
      {"set_user_admin", {{"user_id", "@root:hs.test"}, {"admin", false}},
       error(-32000, "Refused: @root:hs.test is the account of profile 'adm': without administrator rights the profile "
                     "loses admin mode (" + force + ")"),
       {"GET " + kWhoami}},
      {"set_user_admin", {{"user_id", "@b:hs.test"}, {"admin", false}, {"dry_run", true}},
       error(-32000, "Refused: @b:hs.test is the last active server administrator: nobody could administer the "
                     "homeserver afterwards (" + force + ")"),
       {"GET " + kWhoami, "GET " + list}},
      {"set_user_admin", {{"user_id", "@b:hs.test"}, {"admin", false}, {"force", true}}, ok(true), {put_b}},
      {"set_user_admin", {{"user_id", "@root:hs.test"}, {"admin", false}, {"force", true}}, ok(true),
       {"PUT " + kV1 + "/users/%40root%3Ahs.test/admin {\"admin\":false}"}},
  });
  // With a second active administrator the demotion goes ahead.
  json two = only_b;
  // Written with true and false where the other entries have 1 and 0, so both forms of the flags
  // must be understood.
  two["users"].push_back({{"name", "@e:hs.test"}, {"admin", true}, {"deactivated", false}});
  // Replaces the earlier reply for the same target. The case below then expects both reads in
  // front of the PUT.
  hs_.on_target("GET", list, Reply::json(200, two));
  run({{"set_user_admin", {{"user_id", "@b:hs.test"}, {"admin", false}}, ok(true),
        {"GET " + kWhoami, "GET " + list, put_b}}});
}

// Every row is refused on its params or its profile name, before any request. The texts are
// compared whole, so changing the wording of a message means changing its row here.
TEST_F(AccountsMedia, ChecksBeforeAnythingIsSent) {
  struct Bad {
    const char* method;
    json params;
    std::string message;
    // JSON-RPC's code for invalid params, which holds for all rows but the unknown profile; that
    // one gives its own.
    int code = -32602;
  };
  const std::string mxc = "Invalid params: media must be an mxc URI such as mxc://example.org/abcDEF123";
  const std::string uid = "Invalid params: user_id must be a user id such as @alice:example.org";
  // The limits are tried just outside their range: a length of 65 where 64 is the most, a limit of
  // 101 where 100 is, three elements where two fit. @alice fails for want of a server name. The
  // parts of an mxc URI end up in a request path, as in /media/quarantine/hs.test/M1, and so a
  // slash or .. in them is refused. An absent field reads as Missing, without the Invalid params
  // prefix.
  const Bad cases[] = {
      {"get_user", json::object(), "Missing user_id"},
      {"get_user", {{"user_id", 5}}, "Invalid params: `user_id`: invalid type: integer `5`, expected a string"},
      {"get_user", {{"user_id", "alice"}}, uid},
      {"get_user", {{"user_id", "@alice"}}, uid},
      {"get_user", "x", "Invalid params: invalid type: string \"x\", expected a map or a sequence"},
      {"get_user", json::array({"@a:hs.test", "adm", 3}), "Invalid params: invalid length 3, expected at most 2 elements"},
      {"list_user_rooms", {{"user_id", "@a:hs.test"}, {"profile", "nope"}}, "Profile not found: nope", -32000},
      {"delete_user_devices", {{"user_id", "@a:hs.test"}}, "Missing device_ids"},
      {"delete_user_devices", {{"user_id", "@a:hs.test"}, {"device_ids", json::array()}},
       "Invalid params: device_ids must hold 1 to 1000 device ids"},
      {"delete_user_devices", {{"user_id", "@a:hs.test"}, {"device_ids", {"D1", 2}}},
       "Invalid params: `device_ids`: invalid type: integer `2`, expected a string in the array"},
      {"delete_user_devices", {{"user_id", "@a:hs.test"}, {"device_ids", {"D1"}}, {"dry_run", "yes"}},
       "Invalid params: `dry_run`: invalid type: string \"yes\", expected a boolean"},
      {"set_user_admin", {{"user_id", "@a:hs.test"}}, "Missing admin"},
      {"set_shadow_ban", {{"user_id", "@a:hs.test"}, {"shadow_banned", 1}},
       "Invalid params: `shadow_banned`: invalid type: integer `1`, expected a boolean"},
      {"create_registration_token", {{"token", "a b"}}, "Invalid params: token must be 1 to 64 of A-Z a-z 0-9 . _ ~ -"},
      {"create_registration_token", {{"token", "ab"}, {"length", 5}}, "Invalid params: length only applies without token"},
      {"create_registration_token", {{"length", 65}}, "Invalid params: length must be from 1 to 64"},
      {"create_registration_token", {{"uses_allowed", -1}}, "Invalid params: uses_allowed must be at least 0 or null"},
      {"create_registration_token", {{"expiry_time", 1.5}},
       "Invalid params: `expiry_time`: invalid type: floating point `1.5`, expected an integer"},
      {"update_registration_token", {{"token", "abcd"}}, "Invalid params: give uses_allowed, expiry_time or both"},
      {"delete_registration_token", json::object(), "Missing token"},
      {"list_user_media", {{"user_id", "@a:hs.test"}, {"limit", 101}}, "Invalid params: limit must be from 1 to 100"},
      {"list_user_media", {{"user_id", "@a:hs.test"}, {"from", -1}}, "Invalid params: from must be at least 0"},
      {"list_user_media", {{"user_id", "@a:hs.test"}, {"dir", "x"}}, "Invalid params: dir must be \"f\" or \"b\""},
      {"list_user_media", {{"user_id", "@a:hs.test"}, {"order_by", "size; DROP"}},
       "Invalid params: order_by must be one of media_id, upload_name, created_ts, last_access_ts, media_length, "
       "media_type, quarantined_by, safe_from_quarantine"},
      {"list_room_media", {{"room_id", "#alias:hs.test"}}, "Invalid params: room_id must be a room id such as !abc:example.org"},
      {"quarantine_media", json::object(), "Invalid params: give exactly one of media, room_id and user_id"},
      {"quarantine_media", {{"media", "mxc://hs.test/M1"}, {"user_id", "@a:hs.test"}},
       "Invalid params: give exactly one of media, room_id and user_id"},
      {"quarantine_media", {{"media", "mxc://hs.test/../x"}}, mxc},
      {"quarantine_media", {{"media", "https://hs.test/M1"}}, mxc},
      {"quarantine_media", {{"user_id", "@a:hs.test"}, {"undo", true}}, "Invalid params: undo only applies with media"},
      {"protect_media", {{"media_id", "a/b"}}, "Invalid params: media_id must be a media id (letters, digits, _ and -) or an mxc URI"},
      {"delete_media", json::object(), "Invalid params: give exactly one of media and user_id"},
      {"delete_old_media", json::object(), "Missing before_ts"},
      {"delete_old_media", {{"before_ts", "yesterday"}},
       "Invalid params: `before_ts`: invalid type: string \"yesterday\", expected an integer"},
      {"delete_old_media", {{"before_ts", 5}, {"size_gt", -1}}, "Invalid params: size_gt must be at least 0"},
      {"purge_remote_media", {{"before_ts", -5}}, "Invalid params: before_ts must be at least 0"},
      {"media_usage", {{"order_by", "media_id"}},
       "Invalid params: order_by must be one of media_length, media_count, user_id, displayname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(call(c.method, c.params), error(c.code, c.message));
  }
  // Looked at once, after all rows, since nothing clears the log in between. The text after << is
  // built only when the check fails, so front() is not reached with an empty list.
  EXPECT_TRUE(hs_.requests().empty()) << requests_of(hs_).front();
}

// Without admin mode every method says so, before its params' form is looked at; nothing is sent.
TEST_F(AccountsMedia, AdminModeOnly) {
  // get_user is given a user id that would be refused on its form. Expecting the admin mode
  // message for it too fixes the order of the two checks.
  const std::pair<const char*, json> calls[] = {
      {"get_user", {{"user_id", "bad"}}},
      {"list_user_devices", {{"user_id", "@a:hs.test"}}},
      {"delete_user_devices", {{"user_id", "@a:hs.test"}, {"device_ids", {"D"}}}},
      {"list_user_sessions", {{"user_id", "@a:hs.test"}}},
      {"list_user_rooms", {{"user_id", "@a:hs.test"}}},
      {"set_user_admin", {{"user_id", "@a:hs.test"}, {"admin", false}}},
      {"set_shadow_ban", {{"user_id", "@a:hs.test"}, {"shadow_banned", true}}},
      {"list_registration_tokens", json::object()},
      {"create_registration_token", json::object()},
      {"update_registration_token", {{"token", "t"}, {"uses_allowed", 1}}},
      {"delete_registration_token", {{"token", "t"}}},
      {"list_user_media", {{"user_id", "@a:hs.test"}}},
      {"list_room_media", {{"room_id", "!r:hs.test"}}},
      {"quarantine_media", {{"media", "mxc://hs.test/M"}}},
      {"protect_media", {{"media_id", "M"}}},
      {"delete_media", {{"user_id", "@a:hs.test"}}},
      {"delete_old_media", {{"before_ts", 1}}},
      {"purge_remote_media", {{"before_ts", 1}, {"dry_run", true}}},
      {"media_usage", json::object()},
  };
  for (const auto& [method, params] : calls) {
    SCOPED_TRACE(method);
    // A copy, because the table is const. Every entry must be an object, as the profile is added
    // by name.
    json with = params;
    with["profile"] = "plain";
    EXPECT_EQ(call(method, with), error(-32000, "Admin mode is off for profile 'plain'"));
  }
  // Covers all the calls together: SetUp emptied the log and none of them may have added to it.
  EXPECT_TRUE(hs_.requests().empty()) << requests_of(hs_).front();
}

// Refusals carry the homeserver's text; a token it quotes back stays out of it, and no token
// reaches the daemon's output.
TEST_F(AccountsMedia, RefusalsAndTokens) {
  // Contains the process id, for instance Tk4321x for process 4321, so a search for it in the
  // output finds this run's token and not some fixed word. It keeps to the characters allowed in a
  // token.
  const std::string token = "Tk" + std::to_string(::getpid()) + "x";
  hs_.on("GET", kV2 + "/users/%40gone%3Ahs.test", Reply::json(404, {{"errcode", "M_NOT_FOUND"}, {"error", "User not found"}}));
  hs_.on("DELETE", kV1 + "/registration_tokens/" + token,
         Reply::json(404, {{"errcode", "M_NOT_FOUND"}, {"error", "No such registration token: " + token}}));
  hs_.on("POST", kV1 + "/registration_tokens/new",
         Reply::json(200, {{"token", token}, {"uses_allowed", nullptr}, {"pending", 0}, {"completed", 0}, {"expiry_time", nullptr}}));
  // A failure without any error text, so the answer has to fall back on the method's own words,
  // Media usage failed.
  hs_.on("GET", kV1 + "/statistics/users/media", Reply::json(500, json::object()));
  EXPECT_EQ(call("get_user", {{"user_id", "@gone:hs.test"}}), error(-32000, "Matrix API error: User not found"));
  EXPECT_EQ(call("media_usage", json::object()), error(-32000, "Matrix API error: Media usage failed"));
  // The reply quotes the token in its error text. The rest of the sentence must reach the caller,
  // with the token alone replaced.
  EXPECT_EQ(call("delete_registration_token", {{"token", token}}),
            error(-32000, "Matrix API error: No such registration token: [redacted]"));
  // The caller does get the new token in the answer, since creating it would be of no use
  // otherwise. The ban applies to the daemon's output, checked last.
  const std::string created = call("create_registration_token", json::object());
  EXPECT_NE(created.find(token), std::string::npos) << created;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the log writer flushes once idle
  // Comes after the calls that delete and create the token, so both have had their chance to log
  // it. Reading before the pause could miss lines still waiting to be written, and the check would
  // pass without having seen them.
  EXPECT_EQ(daemon_->all_output().find(token), std::string::npos) << daemon_->all_output();
}

}  // namespace
}  // namespace roomwell::blackbox
