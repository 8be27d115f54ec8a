// The room moderation methods of the binary against a scripted homeserver: the exact requests
// each one sends and the answer it makes of the replies, the parameter checks and the profile
// rule (both before anything is sent), and the homeserver's refusals.
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "rpc_text.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using json = nlohmann::json;

// The path of room "!r:hs.test" as one percent-encoded segment: "%21" is "!" and "%3A" is ":". The
// tests append "/block", "/members" and "/context/..." to it, so both the scripted routes and the
// expected requests depend on this exact encoding.
const std::string kRoom = kV1 + "/rooms/%21r%3Ahs.test";
// Sent by the scripted homeserver as the "error" member of a 403 and expected back unchanged after
// "Matrix API error: ".
const std::string kForbidden = "You are not a server admin";

// Every method with parameters that pass the checks.
const std::pair<const char*, json> kValidCalls[] = {
    {"get_room", {{"room_id", "!r:hs.test"}}},
    {"list_room_members", {{"room_id", "!r:hs.test"}}},
    {"delete_room", {{"room_id", "!r:hs.test"}}},
    {"room_delete_status", {{"delete_id", "d1"}}},
    {"list_event_reports", json::object()},
    {"get_event_report", {{"report_id", 7}}},
    {"purge_room_history", {{"room_id", "!r:hs.test"}, {"before_ts", 1000}}},
    {"purge_history_status", {{"purge_id", "p1"}}},
    {"send_server_notice", {{"user_id", "@a:hs.test"}, {"body", "hi"}}},
};

// Two profiles share one scripted homeserver: "adm" has admin_api = "synapse", "plain" lacks that
// line. Each test gets a fresh daemon, home directory and homeserver, so routes scripted in one
// test do not reach another.
class ModerationMethods : public ::testing::Test {
 protected:
  // The order matters: the homeserver is scripted and the profiles are written before the daemon
  // starts, because its start-up already checks the account of "adm". The request record is
  // cleared last, once that check has been reported.
  void SetUp() override {
    script_admin_server(hs_);
    write_profile(dir_.path() / "home", "adm",
                  "server_url = \"" + hs_.url() +
                      "\"\nusername = \"root\"\npassword = \"pw-root\"\nadmin_api = \"synapse\"\n");
    write_profile(dir_.path() / "home", "plain",
                  "server_url = \"" + hs_.url() + "\"\nusername = \"someone\"\npassword = \"pw\"\n");
    // Listening alone is not taken as ready. The second wait is for the line saying that "adm" is
    // a server administrator, so a test does not begin while that is still being determined.
    daemon_ = std::make_unique<Daemon>(dir_.path());
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->out() << daemon_->err();
    ASSERT_TRUE(daemon_->wait_stdout("Profile 'adm' account is a server administrator")) << daemon_->out();
    // Drops what start-up sent. Without this, those requests would show up in sent() and in the
    // tests that expect an empty record or an exact count.
    hs_.clear_requests();
  }

  // Returns the raw answer text, so callers can compare it with result() or error(), or parse it
  // with answer_json(). Most calls name no profile and are still expected to go out with the token
  // of "adm", which sent() checks.
  std::string call(const char* method, const json& params) { return rpc(daemon_->socket_path(), method, params); }

  // "METHOD target body" of each request since the last clear, sorted: requests that run in
  // flight together arrive in any order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : hs_.requests()) {
      // Checks the token of every recorded request as a side effect, so sent() fits only calls
      // made as "adm"; a request of "plain" would fail here. It is EXPECT rather than ASSERT
      // because the fatal form returns without a value and does not compile in a function that
      // returns a vector.
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-root") << r.method << " " << r.target;
      // The body is appended only when there is one, so a plain read is just "GET target". Bodies
      // are compared as text, which makes member order and spacing part of the expectation.
      out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the daemon goes first, then its directory, then the
  // homeserver. Keep daemon_ last, so that the daemon object never outlives the files and the
  // server it works with.
  FakeHomeserver hs_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

// With exceptions off, text that is not JSON gives a discarded value. That value equals no
// expected answer, so a malformed reply shows as a failed comparison instead of an exception that
// ends the test.
json answer_json(const std::string& text) { return json::parse(text, nullptr, false); }

// The whole JSON-RPC envelope around a result, with the id 1 that the answers to call() carry.
// Comparing parsed values leaves member order out of it, while a missing or additional member
// still fails.
json ok(json result) { return {{"id", 1}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

// The homeserver's side of the room details. It holds four members that kRoomRecord lacks (avatar,
// joined_local_devices, room_type and forgotten), so the comparison also proves that they are left
// out of the answer.
const json kDetails = {{"room_id", "!r:hs.test"},
                       {"name", "Lobby"},
                       {"topic", "Talk"},
                       {"avatar", "mxc://hs.test/x"},
                       {"canonical_alias", "#lobby:hs.test"},
                       {"joined_members", 3},
                       {"joined_local_members", 2},
                       {"joined_local_devices", 2},
                       {"version", "9"},
                       {"creator", "@a:hs.test"},
                       {"encryption", nullptr},
                       {"federatable", true},
                       {"public", false},
                       {"join_rules", "invite"},
                       {"guest_access", nullptr},
                       {"history_visibility", "shared"},
                       {"state_events", 12},
                       {"room_type", nullptr},
                       {"forgotten", false}};

// The daemon's side: the chosen members of kDetails plus "blocked", which comes from the separate
// "/block" request. The dry runs of delete_room and purge_room_history are expected to embed this
// same record.
const json kRoomRecord = {{"room_id", "!r:hs.test"},       {"name", "Lobby"},
                          {"topic", "Talk"},               {"canonical_alias", "#lobby:hs.test"},
                          {"creator", "@a:hs.test"},       {"joined_members", 3},
                          {"joined_local_members", 2},     {"version", "9"},
                          {"encryption", nullptr},         {"federatable", true},
                          {"public", false},               {"join_rules", "invite"},
                          {"guest_access", nullptr},       {"history_visibility", "shared"},
                          {"state_events", 12},            {"blocked", true}};

// All routes are scripted up front and stay the same for the whole table. Each case then compares
// both the complete answer and the complete list of requests, so an additional read fails as
// surely as a wrong result.
TEST_F(ModerationMethods, EachMethodSendsItsRequestsAndReadsTheAnswer) {
  hs_.on("GET", kRoom, Reply::json(200, kDetails));
  hs_.on("GET", kRoom + "/block", Reply::json(200, {{"block", true}, {"user_id", "@root:hs.test"}}));
  // Five entries that must become three: "@a:hs.test" appears twice and 5 is not a string. The
  // expected list is sorted, without the repeat and without the number, and the "total" of 4 does
  // not appear in the answer.
  hs_.on("GET", kRoom + "/members",
         Reply::json(200, {{"members", {"@c:remote.test", "@a:hs.test", "@b:hs.test", "@a:hs.test", 5}},
                           {"total", 4}}));
  // Only the deletion dry run reads this. The aliases arrive as lobby, hall and are expected as
  // hall, lobby, so the preview sorts them.
  hs_.on("GET", "/_matrix/client/v3/rooms/%21r%3Ahs.test/aliases",
         Reply::json(200, {{"aliases", {"#lobby:hs.test", "#hall:hs.test"}}}));
  hs_.on("DELETE", kV2 + "/rooms/%21r%3Ahs.test", Reply::json(200, {{"delete_id", "d1"}}));
  // The deletion's outcome is nested under "shutdown_room" and is expected flattened to the top
  // level. There is no "error" here and the call names no room, so both "error" and "room_id" must
  // come out as null.
  hs_.on("GET", kV2 + "/rooms/delete_status/d1",
         Reply::json(200, {{"status", "purging"},
                           {"shutdown_room",
                            {{"kicked_users", {"@a:hs.test"}},
                             {"failed_to_kick_users", json::array()},
                             {"local_aliases", {"#lobby:hs.test"}},
                             {"new_room_id", "!new:hs.test"}}}}));
  // Two tasks for one room, of which the last in the list is the one expected back. The earlier
  // one failed with "it broke" and has a null "shutdown_room"; the null "error" in the expected
  // answer shows that nothing of it leaks into the result.
  hs_.on("GET", kV2 + "/rooms/%21r%3Ahs.test/delete_status",
         Reply::json(200, {{"results",
                            {{{"delete_id", "old"}, {"status", "failed"}, {"error", "it broke"},
                              {"shutdown_room", nullptr}},
                             {{"delete_id", "d1"}, {"status", "complete"},
                              {"shutdown_room",
                               {{"kicked_users", json::array()}, {"failed_to_kick_users", {"@x:hs.test"}},
                                {"local_aliases", json::array()}, {"new_room_id", nullptr}}}}}}}));
  // The report as the homeserver words it. Against report_out, "name" becomes "room_name" and
  // "canonical_alias" is dropped; the other members pass through unchanged.
  const json report = {{"id", 7},          {"received_ts", 1700000000000}, {"room_id", "!r:hs.test"},
                       {"name", "Lobby"},  {"event_id", "$e"},             {"user_id", "@b:hs.test"},
                       {"sender", "@c:remote.test"}, {"reason", "spam"},  {"score", -100},
                       {"canonical_alias", "#lobby:hs.test"}};
  const json report_out = {{"id", 7},           {"received_ts", 1700000000000}, {"room_id", "!r:hs.test"},
                           {"room_name", "Lobby"}, {"event_id", "$e"},          {"user_id", "@b:hs.test"},
                           {"sender", "@c:remote.test"}, {"reason", "spam"},   {"score", -100}};
  // Scripted with the query included, because two routes share this path and differ only there.
  // These are the values sent when the caller gives none: from 0, limit 50, newest first.
  hs_.on_target("GET", kV1 + "/event_reports?from=0&limit=50&dir=b",
                Reply::json(200, {{"event_reports", {report}}, {"next_token", 1}, {"total", 2}}));
  // Returns two reports although the limit is 1, and the case expects a single one: the daemon
  // cuts the list itself. The reply has no "next_token", which must be told as null, while "total"
  // stays 11.
  hs_.on_target("GET", kV1 + "/event_reports?from=10&limit=1&dir=f&room_id=%21r%3Ahs.test&user_id=%40b%3Ahs.test",
                Reply::json(200, {{"event_reports", {report, report}}, {"total", 11}}));
  json with_event = report;
  with_event["event_json"] = {{"type", "m.room.message"}, {"content", {{"body", "buy now"}}}};
  hs_.on("GET", kV1 + "/event_reports/7", Reply::json(200, with_event));
  hs_.on("POST", kV1 + "/purge_history/%21r%3Ahs.test", Reply::json(200, {{"purge_id", "p1"}}));
  // Scripted without a query, yet it answers the request ending in "?limit=0"; the query is
  // checked through sent() instead. "%24e" is the encoded event id "$e".
  hs_.on("GET", kRoom + "/context/%24e",
         Reply::json(200, {{"event", {{"event_id", "$e"}, {"origin_server_ts", 1700000000000},
                                      {"sender", "@a:hs.test"}, {"type", "m.room.message"}}}}));
  hs_.on("GET", kV1 + "/purge_history_status/p1", Reply::json(200, {{"status", "failed"}, {"error", "boom"}}));

  json report_with_event = report_out;
  report_with_event["event_json"] = with_event["event_json"];
  json delete_preview_room = kRoomRecord;
  // One call with its full result. The requests must be listed in sorted order, because sent()
  // sorts what it returns: "GET " + kRoom comes before the same text with "/block", and that
  // before "/members".
  struct Case {
    const char* name;
    const char* method;
    json params;
    json result;
    std::vector<std::string> requests;  // sorted
  };
  // The array form gives the room first and the profile second. Dry-run cases list only GET
  // requests, so a DELETE or POST slipping through would fail them. The deletion preview combines
  // four reads: 3 members from the room details, 2 of them local, and "purge it from the database"
  // because purge defaults to true.
  const Case cases[] = {
      {"details and block status together", "get_room", {{"room_id", "!r:hs.test"}}, kRoomRecord,
       {"GET " + kRoom, "GET " + kRoom + "/block"}},
      {"array form", "get_room", json::array({"!r:hs.test", "adm"}), kRoomRecord,
       {"GET " + kRoom, "GET " + kRoom + "/block"}},
      {"members sorted, once each", "list_room_members", {{"room_id", "!r:hs.test"}},
       {"@a:hs.test", "@b:hs.test", "@c:remote.test"}, {"GET " + kRoom + "/members"}},
      {"delete with the defaults written out", "delete_room", {{"room_id", "!r:hs.test"}}, {{"delete_id", "d1"}},
       {"DELETE " + kV2 + R"(/rooms/%21r%3Ahs.test {"block":false,"force_purge":false,"purge":true})"}},
      {"delete with every option", "delete_room",
       {{"room_id", "!r:hs.test"}, {"purge", false}, {"block", true}, {"message", "Moved"},
        {"new_room_user_id", "@mod:hs.test"}, {"force_purge", true}},
       {{"delete_id", "d1"}},
       {"DELETE " + kV2 +
        R"(/rooms/%21r%3Ahs.test {"block":true,"force_purge":true,"message":"Moved","new_room_user_id":"@mod:hs.test","purge":false})"}},
      {"delete dry run reads only", "delete_room", {{"room_id", "!r:hs.test"}, {"block", true}, {"dry_run", true}},
       {{"dry_run", true},
        {"would", "Would shut down room !r:hs.test (Lobby), removing its 3 members (2 local), purge it from the "
                  "database, block it."},
        {"details",
         {{"room", kRoomRecord},
          {"members", {"@a:hs.test", "@b:hs.test", "@c:remote.test"}},
          {"local_members", 2},
          {"aliases", {"#hall:hs.test", "#lobby:hs.test"}},
          {"blocked", true}}}},
       {"GET /_matrix/client/v3/rooms/%21r%3Ahs.test/aliases", "GET " + kRoom, "GET " + kRoom + "/block",
        "GET " + kRoom + "/members"}},
      {"status by delete id", "room_delete_status", {{"delete_id", "d1"}},
       {{"delete_id", "d1"}, {"room_id", nullptr}, {"status", "purging"}, {"error", nullptr},
        {"kicked_users", {"@a:hs.test"}}, {"failed_to_kick_users", json::array()},
        {"local_aliases", {"#lobby:hs.test"}}, {"new_room_id", "!new:hs.test"}},
       {"GET " + kV2 + "/rooms/delete_status/d1"}},
      {"latest status of a room", "room_delete_status", {{"room_id", "!r:hs.test"}},
       {{"delete_id", "d1"}, {"room_id", "!r:hs.test"}, {"status", "complete"}, {"error", nullptr},
        {"kicked_users", json::array()}, {"failed_to_kick_users", {"@x:hs.test"}},
        {"local_aliases", json::array()}, {"new_room_id", nullptr}},
       {"GET " + kV2 + "/rooms/%21r%3Ahs.test/delete_status"}},
      {"reports with the defaults", "list_event_reports", json::object(),
       {{"reports", {report_out}}, {"next_token", 1}, {"total", 2}},
       {"GET " + kV1 + "/event_reports?from=0&limit=50&dir=b"}},
      {"reports filtered, no more than the limit", "list_event_reports",
       {{"from", 10}, {"limit", 1}, {"room_id", "!r:hs.test"}, {"user_id", "@b:hs.test"}, {"dir", "f"}},
       {{"reports", {report_out}}, {"next_token", nullptr}, {"total", 11}},
       {"GET " + kV1 + "/event_reports?from=10&limit=1&dir=f&room_id=%21r%3Ahs.test&user_id=%40b%3Ahs.test"}},
      {"one report with its event", "get_event_report", {{"report_id", 7}}, report_with_event,
       {"GET " + kV1 + "/event_reports/7"}},
      {"purge before a time", "purge_room_history", {{"room_id", "!r:hs.test"}, {"before_ts", 1700000000000}},
       {{"purge_id", "p1"}},
       {"POST " + kV1 + R"(/purge_history/%21r%3Ahs.test {"delete_local_events":false,"purge_up_to_ts":1700000000000})"}},
      {"purge before an event, local events too", "purge_room_history",
       {{"room_id", "!r:hs.test"}, {"before_event_id", "$e"}, {"delete_local_events", true}},
       {{"purge_id", "p1"}},
       {"POST " + kV1 + R"(/purge_history/%21r%3Ahs.test {"delete_local_events":true,"purge_up_to_event_id":"$e"})"}},
      {"purge dry run reads the event", "purge_room_history",
       {{"room_id", "!r:hs.test"}, {"before_event_id", "$e"}, {"dry_run", true}},
       {{"dry_run", true},
        {"would", "Would purge the history of room !r:hs.test before event $e, keeping events of local users."},
        {"details",
         {{"room", kRoomRecord},
          {"delete_local_events", false},
          {"before_event",
           {{"event_id", "$e"}, {"origin_server_ts", 1700000000000}, {"sender", "@a:hs.test"},
            {"type", "m.room.message"}}}}}},
       {"GET " + kRoom, "GET " + kRoom + "/block", "GET " + kRoom + "/context/%24e?limit=0"}},
      {"purge status with its error", "purge_history_status", {{"purge_id", "p1"}},
       {{"status", "failed"}, {"error", "boom"}}, {"GET " + kV1 + "/purge_history_status/p1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must see only its own requests; otherwise the reads of the case before would be
    // counted again.
    hs_.clear_requests();
    EXPECT_EQ(answer_json(call(c.method, c.params)), ok(c.result));
    EXPECT_EQ(sent(), c.requests);
  }
}

TEST_F(ModerationMethods, ServerNoticeIsOneTextWithItsOwnTransaction) {
  // The path ends in an id that changes with each notice, so no fixed route can match it and the
  // default reply has to answer.
  hs_.set_default(Reply::json(200, {{"event_id", "$notice"}}));
  EXPECT_EQ(call("send_server_notice", {{"user_id", "@a:hs.test"}, {"body", "Maintenance at 10"}}),
            result(R"({"event_id":"$notice"})"));
  EXPECT_EQ(call("send_server_notice", {{"user_id", "@a:hs.test"}, {"body", "Again"}}),
            result(R"({"event_id":"$notice"})"));
  const auto requests = hs_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Matched against the whole target, so the id must be "tavro_" followed by digits alone, with no
  // query after it.
  const std::regex path(R"(/_synapse/admin/v1/send_server_notice/tavro_[0-9]+)");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_TRUE(std::regex_match(r.target, path)) << r.target;
  }
  EXPECT_NE(requests[0].target, requests[1].target) << "a transaction id used twice would drop the second notice";
  // Compared as text: the plain string given as "body" is wrapped in a content object with msgtype
  // "m.text", with the members in alphabetical order.
  EXPECT_EQ(requests[0].body, R"({"content":{"body":"Maintenance at 10","msgtype":"m.text"},"user_id":"@a:hs.test"})");
}

// A failed "/block" read does not fail the call: the room details are still returned and only
// "blocked" turns null. Reporting false would claim that the room is open when the daemon could
// not find out.
TEST_F(ModerationMethods, BlockStatusUnknownIsNullNotFalse) {
  hs_.on("GET", kRoom, Reply::json(200, kDetails));
  hs_.on("GET", kRoom + "/block", Reply::json(500, {{"errcode", "M_UNKNOWN"}}));
  json expected = kRoomRecord;
  expected["blocked"] = nullptr;
  EXPECT_EQ(answer_json(call("get_room", {{"room_id", "!r:hs.test"}})), ok(expected));
}

// Each case breaks one rule and expects its exact message under code -32602. The cases cover
// absent and null members, wrong types, malformed ids, numbers outside their range, and pairs of
// which exactly one must be given.
TEST_F(ModerationMethods, ParametersAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* method;
    json params;
    std::string message;
  };
  const std::string room_shape = "room_id must be a room id such as !abc:example.org";
  // Null counts as missing, not as a wrong type. The room id cases take the shape apart: no "!",
  // no colon, nothing before the colon, nothing after it, and a trailing newline. For limit, 0 and
  // 101 lie just outside the range 1 to 100; 9223372036854775807 is the largest signed 64-bit
  // integer.
  const Case cases[] = {
      {"get_room", json::object(), "missing field `room_id`"},
      {"get_room", {{"room_id", nullptr}}, "missing field `room_id`"},
      {"get_room", {{"room_id", 5}}, "invalid type: integer `5`, expected a string"},
      {"get_room", {{"room_id", "r:hs.test"}}, room_shape},
      {"get_room", {{"room_id", "!r"}}, room_shape},
      {"get_room", {{"room_id", "!:hs.test"}}, room_shape},
      {"get_room", {{"room_id", "!r:"}}, room_shape},
      {"get_room", {{"room_id", "!r:hs.test\n"}}, room_shape},
      {"get_room", json::array({"!r:hs.test", "adm", 3}), "invalid length 3, expected fewer elements in array"},
      {"get_room", "!r:hs.test", "invalid type: string \"!r:hs.test\", expected a map"},
      {"list_room_members", {{"room_id", "#lobby:hs.test"}}, room_shape},
      {"delete_room", {{"room_id", "!r:hs.test"}, {"purge", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {"delete_room", {{"room_id", "!r:hs.test"}, {"new_room_user_id", "mod"}},
       "new_room_user_id must be a user id such as @alice:example.org"},
      {"delete_room", {{"room_id", "!r:hs.test"}, {"message", 1}}, "invalid type: integer `1`, expected a string"},
      {"delete_room", {{"room_id", "!r:hs.test"}, {"dry_run", 1}}, "invalid type: integer `1`, expected a boolean"},
      {"room_delete_status", json::object(), "give exactly one of delete_id and room_id"},
      {"room_delete_status", {{"delete_id", "d1"}, {"room_id", "!r:hs.test"}},
       "give exactly one of delete_id and room_id"},
      {"room_delete_status", {{"delete_id", ""}}, "delete_id must not be empty"},
      {"list_event_reports", {{"limit", 0}}, "invalid value: integer `0`, expected an integer from 1 to 100"},
      {"list_event_reports", {{"limit", 101}}, "invalid value: integer `101`, expected an integer from 1 to 100"},
      {"list_event_reports", {{"limit", 2.5}}, "invalid type: floating point `2.5`, expected an integer"},
      {"list_event_reports", {{"from", -1}},
       "invalid value: integer `-1`, expected an integer from 0 to 9223372036854775807"},
      {"list_event_reports", {{"dir", "x"}}, "dir must be \"b\" (newest first) or \"f\" (oldest first)"},
      {"list_event_reports", {{"user_id", "bob"}}, "user_id must be a user id such as @alice:example.org"},
      {"get_event_report", json::object(), "missing field `report_id`"},
      {"get_event_report", {{"report_id", "7"}}, "invalid type: string \"7\", expected an integer"},
      {"purge_room_history", {{"room_id", "!r:hs.test"}}, "give exactly one of before_ts and before_event_id"},
      {"purge_room_history", {{"room_id", "!r:hs.test"}, {"before_ts", 1}, {"before_event_id", "$e"}},
       "give exactly one of before_ts and before_event_id"},
      {"purge_room_history", {{"room_id", "!r:hs.test"}, {"before_event_id", "e"}},
       "before_event_id must be an event id such as $abc"},
      {"purge_room_history", {{"room_id", "!r:hs.test"}, {"before_ts", -5}},
       "invalid value: integer `-5`, expected an integer from 0 to 9223372036854775807"},
      {"purge_history_status", json::object(), "missing field `purge_id`"},
      {"send_server_notice", {{"user_id", "alice"}, {"body", "hi"}},
       "user_id must be a user id such as @alice:example.org"},
      {"send_server_notice", {{"user_id", "@a:hs.test"}, {"body", ""}}, "body must not be empty"},
      {"send_server_notice", {{"user_id", "@a:hs.test"}}, "missing field `body`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(call(c.method, c.params), error(-32602, "Invalid params: " + c.message));
  }
  // One check after the loop covers all cases, since the record was last cleared in SetUp. A
  // single request from any of them would appear here.
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

// Runs every method twice with otherwise valid parameters, so that only the profile can be the
// reason for the refusal: first one that exists without admin mode, then a name that does not
// exist. A new moderation method belongs in kValidCalls to be covered here.
TEST_F(ModerationMethods, OnlyForAProfileInAdminMode) {
  for (const auto& [method, params] : kValidCalls) {
    SCOPED_TRACE(method);
    json plain = params;
    plain["profile"] = "plain";
    EXPECT_EQ(call(method, plain), error(-32000, "Admin mode is off for profile 'plain'"));
    json unknown = params;
    unknown["profile"] = "nope";
    EXPECT_EQ(call(method, unknown), error(-32000, "Profile not found: nope"));
  }
  // front() would be undefined on an empty list, but gtest evaluates the streamed message only
  // when the check fails, and then there is at least one request.
  EXPECT_TRUE(hs_.requests().empty()) << hs_.requests().front().target;
}

// Three kinds of failure in turn: a refusal with a text, which is passed on; one without, which is
// told as the failed action and its status; and a 200 reply that lacks what the method needs.
TEST_F(ModerationMethods, RefusalsCarryTheHomeserversTextOrItsStatus) {
  // As the default reply, this refuses every path not scripted otherwise. For get_room it hits the
  // details read as well, so the whole call fails, unlike a failure of the block status alone.
  hs_.set_default(Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", kForbidden}}));
  for (const auto& [method, params] : kValidCalls) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method, params), error(-32000, "Matrix API error: " + kForbidden));
  }
  // Without a text: what failed and the status. A refused deletion is sent once, never repeated.
  hs_.set_default(Reply::json(502, json::object()));
  // Starts the count afresh after the loop, so that the size of 1 below stands for the one
  // deletion attempt. The count is taken before the next call adds its own request.
  hs_.clear_requests();
  EXPECT_EQ(call("delete_room", {{"room_id", "!r:hs.test"}}),
            error(-32000, "Matrix API error: Room deletion failed (HTTP 502)"));
  EXPECT_EQ(hs_.requests().size(), 1u);
  EXPECT_EQ(call("purge_history_status", {{"purge_id", "p1"}}),
            error(-32000, "Matrix API error: Purge status failed (HTTP 502)"));
  // A success without the id it should carry is not a success.
  hs_.on("DELETE", kV2 + "/rooms/%21r%3Ahs.test", Reply::json(200, json::object()));
  EXPECT_EQ(call("delete_room", {{"room_id", "!r:hs.test"}}), error(-32000, "Matrix API error: No delete_id in response"));
  // An empty task list comes with status 200, yet it is reported as an error naming the room, not
  // as an empty result.
  hs_.on("GET", kV2 + "/rooms/%21r%3Ahs.test/delete_status", Reply::json(200, {{"results", json::array()}}));
  EXPECT_EQ(call("room_delete_status", {{"room_id", "!r:hs.test"}}),
            error(-32000, "Matrix API error: No delete task for room_id '!r:hs.test' found"));
}

// The list reply carries no block state, so one "/block" read per room supplies it. The three
// rooms cover the three outcomes: true, false, and null where that read fails with 500.
TEST_F(ModerationMethods, AdminRoomListTellsTheBlockState) {
  hs_.on_target("GET", kV1 + "/rooms?limit=100",
                Reply::json(200, {{"rooms",
                                   {{{"room_id", "!a:hs.test"}, {"name", "A"}, {"joined_members", 1}, {"topic", nullptr}},
                                    {{"room_id", "!b:hs.test"}, {"joined_members", 2}, {"topic", "T"}},
                                    {{"room_id", "!c:hs.test"}, {"joined_members", 0}, {"topic", nullptr}}}}}));
  hs_.on("GET", kV1 + "/rooms/%21a%3Ahs.test/block", Reply::json(200, {{"block", true}}));
  hs_.on("GET", kV1 + "/rooms/%21b%3Ahs.test/block", Reply::json(200, {{"block", false}}));
  hs_.on("GET", kV1 + "/rooms/%21c%3Ahs.test/block", Reply::json(500, json::object()));
  // The rooms are expected in the order the homeserver listed them. "name" is absent from the
  // reply for "!b:hs.test" and comes out as null; "is_public" is false for all three, whose
  // records have no "public" member.
  EXPECT_EQ(answer_json(call("list_rooms", {{"profile", "adm"}})),
            ok({{{"blocked", true}, {"is_public", false}, {"members", 1}, {"name", "A"}, {"room_id", "!a:hs.test"},
                 {"topic", nullptr}},
                {{"blocked", false}, {"is_public", false}, {"members", 2}, {"name", nullptr}, {"room_id", "!b:hs.test"},
                 {"topic", "T"}},
                {{"blocked", nullptr}, {"is_public", false}, {"members", 0}, {"name", nullptr},
                 {"room_id", "!c:hs.test"}, {"topic", nullptr}}}));
  // Outside admin mode the member is absent.
  hs_.on("POST", "/_matrix/client/v3/publicRooms",
         Reply::json(200, {{"chunk", {{{"room_id", "!p:hs.test"}, {"num_joined_members", 4}}}}}));
  // The same method takes another route for "plain": it posts to the public room list, reads
  // "num_joined_members" as the member count and reports "is_public" as true. Comparing the whole
  // object proves that "blocked" is absent and not merely null.
  EXPECT_EQ(answer_json(call("list_rooms", {{"profile", "plain"}})),
            ok({{{"is_public", true}, {"members", 4}, {"name", nullptr}, {"room_id", "!p:hs.test"},
                 {"topic", nullptr}}}));
}

}  // namespace
}  // namespace roomwell::blackbox
