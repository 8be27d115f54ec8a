// The audit trail as the operator meets it: the real binary against a scripted homeserver in
// admin mode. Which methods leave records (held against what each one sends or writes), that no
// secret reaches the trail, the records' members, the guards and dry runs of the base methods, a
// trail that cannot be written, many callers at once, and seq across restarts.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"
#include "rpc_text.hpp"

namespace roomwell::blackbox {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHomeserver;
using fakes::RecordedRequest;
using fakes::Reply;
using json = nlohmann::json;


std::string admin_profile(const std::string& url) {
  return "server_url = \"" + url + "\"\nusername = \"root\"\npassword = \"pw-root-Zq8\"\nadmin_api = \"synapse\"\n";
}

// These answers have to be in place before a daemon starts, because the fixture waits for the
// startup line saying that the account is a server administrator. The access token is distinctive
// so that a search of the trail for it cannot match by chance.
void script_admin_server(FakeHomeserver& hs) {
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "tok-root-Zq8"}, {"user_id", "@root:hs.test"}}));
  hs.on("GET", "/_matrix/federation/v1/version", Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.67.0"}}}}));
  hs.on("GET", kWhoami, Reply::json(200, {{"user_id", "@root:hs.test"}}));
  // The id stands in the path as one encoded segment: @ becomes %40 and : becomes %3A, giving
  // %40root%3Ahs.test for @root:hs.test.
  hs.on("GET", "/_synapse/admin/v1/users/%40root%3Ahs.test/admin", Reply::json(200, {{"admin", true}}));
}

// Every record of every file of the trail, oldest first.
std::vector<json> trail_records(const fs::path& dir, std::vector<std::string>* bad_lines = nullptr) {
  std::vector<json> out;
  // A higher suffix means an older file, so the loop goes from audit.jsonl.9 down to audit.jsonl.1
  // and reads the unnumbered file last. Tests that index records or compare neighbours depend on
  // this order.
  for (int n = 9; n >= 0; --n) {
    const fs::path file = n == 0 ? dir / "audit.jsonl" : dir / ("audit.jsonl." + std::to_string(n));
    for (const auto& line : split_lines(read_file(file))) {
      if (line.empty()) continue;
      // With exceptions turned off, a torn or interleaved line parses to a discarded value, which
      // is not an object. Valid JSON of another kind, such as a bare number, is treated the same
      // way.
      json r = json::parse(line, nullptr, false);
      if (!r.is_object()) {
        // A caller that passes no bad_lines sees a damaged line just as a missing record, so its
        // count comes out too low instead of the helper throwing.
        if (bad_lines) bad_lines->push_back(line);
        continue;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::string trail_text(const fs::path& dir) {
  std::string all;
  // directory_iterator throws on a directory that does not exist, so a trail not yet created
  // counts as empty text.
  if (!fs::exists(dir)) return all;
  // Reads whatever lies in the directory, whatever its name, and without parsing it. A secret in a
  // stray file or a malformed line is therefore found too, which trail_records would miss.
  for (const auto& entry : fs::directory_iterator(dir)) all += read_file(entry.path());
  return all;
}

// Requests that may change something: anything but GET, except the few POSTs that only read.
bool acting(const RecordedRequest& r) {
  // A POST that merely reads has to be listed here. Otherwise the table test takes it for a change
  // and demands two audit records for it.
  static const std::set<std::string> kReadingPosts = {kLogin, "/_matrix/client/v3/user_directory/search",
                                                      "/_matrix/client/v3/publicRooms"};
  return r.method != "GET" && r.method != "HEAD" && !(r.method == "POST" && kReadingPosts.count(r.path));
}

// Each test gets its own homeserver, directory and daemon, with one admin-mode profile named adm.
// SetUp scripts the server and writes the profile before start(), since the daemon uses both while
// starting. Tests then send calls through call() and compare two sides: the requests hs_ recorded
// and the records under trail_dir().
class AuditedDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    script_admin_server(hs_);
    write_profile(dir_.path() / "home", "adm", admin_profile(hs_.url()));
    start();
  }

  void start(DaemonOptions options = {}) {
    // The old process must be gone before another one starts in the same directory.
    daemon_.reset();
    std::error_code ec;
    // Without this, the wait for the administrator line after a restart could be met by output the
    // previous process left behind. The error_code form keeps a failed removal from throwing.
    fs::remove(dir_.path() / "out.txt", ec);
    daemon_ = std::make_unique<Daemon>(dir_.path(), std::move(options));
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->out() << daemon_->err();
    ASSERT_TRUE(daemon_->wait_stdout("Profile 'adm' account is a server administrator")) << daemon_->out();
    // Drops the login and the probes made at startup, so that a test can claim that its own calls
    // sent nothing, or exactly one request.
    hs_.clear_requests();
  }

  fs::path trail_dir() const { return dir_.path() / "home/tavro/var/audit"; }
  // Returns the raw response text. Tests compare it whole with result() or error(), or parse it
  // themselves to look at single members.
  std::string call(const std::string& method, const json& params) {
    return rpc(daemon_->socket_path(), method, params);
  }

  // Members are destroyed in reverse order: the daemon goes first, while its directory and
  // homeserver still exist.
  FakeHomeserver hs_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

// Sample params for EVERY method of the published document, each chosen so that the method does
// its work against the scripted homeserver (for a state-changing method: really sends its change
// or writes its file). A method added to the table needs its line here; `script` adds what the
// homeserver must answer for it.
struct Sample {
  json params;
  // Left null when generic_answer() is enough for the method to succeed.
  std::function<void(FakeHomeserver&)> script = nullptr;
};

const std::map<std::string, Sample>& samples() {
  // In an entry such as delete_user, the braces after the name are, from outside in, the Sample,
  // the params object and one key with its value. Methods without params spell out json::object(),
  // because empty braces would make a JSON null.
  static const std::map<std::string, Sample> table = {
      {"health", {json::object()}},
      {"list_users", {json::object()}},
      {"create_user",
       {{{"username", "new"}, {"password", "pw-new-1"}, {"admin", false}},
        [](FakeHomeserver& hs) {
          // The default answer would describe an existing account under the new id, so this lookup
          // needs a 404 of its own before the PUT can report a created user.
          hs.on("GET", kUsers + "/%40new%3Ahs.test", Reply::json(404, json::object()));
          hs.on("PUT", kUsers + "/%40new%3Ahs.test", Reply::json(201, {{"name", "@new:hs.test"}}));
        }}},
      {"delete_user", {{{"user_id", "@a:hs.test"}}}},
      {"reset_password", {{{"user_id", "@a:hs.test"}, {"new_password", "pw-new-2"}}}},
      {"list_rooms", {json::object()}},
      {"disable_room", {{{"room_id", "!r:hs.test"}}}},
      {"enable_room", {{{"room_id", "!r:hs.test"}}}},
      {"send_message", {{{"room_id", "!r:hs.test"}, {"body", "hello"}}}},
      {"get_messages", {{{"room_id", "!r:hs.test"}}}},
      {"server_stats", {json::object()}},
      {"get_config", {json::object()}},
      {"update_config", {{{"config", {{"ui_port", 4123}}}}}},
      {"list_profiles", {json::object()}},
      {"describe_profiles", {json::object()}},
      {"get_audit_log", {json::object()}},
      {"get_room", {{{"room_id", "!r:hs.test"}}}},
      {"list_room_members", {{{"room_id", "!r:hs.test"}}}},
      {"delete_room", {{{"room_id", "!r:hs.test"}, {"message", "closing"}}}},
      {"room_delete_status", {{{"delete_id", "del-1"}}}},
      {"list_event_reports", {json::object()}},
      {"get_event_report", {{{"report_id", 1}}}},
      {"purge_room_history", {{{"room_id", "!r:hs.test"}, {"before_ts", 1700000000000}}}},
      {"purge_history_status", {{{"purge_id", "purge-1"}}}},
      {"send_server_notice", {{{"user_id", "@a:hs.test"}, {"body", "maintenance tonight"}}}},
      {"page_users", {json::object()}},
      {"page_rooms", {json::object()}},
      {"reload_profiles", {json::object()}},
      {"get_user", {{{"user_id", "@a:hs.test"}}}},
      {"list_user_devices", {{{"user_id", "@a:hs.test"}}}},
      {"delete_user_devices", {{{"user_id", "@a:hs.test"}, {"device_ids", {"D1"}}}}},
      {"list_user_sessions", {{{"user_id", "@a:hs.test"}}}},
      {"list_user_rooms", {{{"user_id", "@a:hs.test"}}}},
      {"set_user_admin", {{{"user_id", "@a:hs.test"}, {"admin", true}}}},
      {"set_shadow_ban", {{{"user_id", "@a:hs.test"}, {"shadow_banned", true}}}},
      {"list_registration_tokens", {json::object()}},
      {"create_registration_token", {{{"token", "sampletoken1"}}}},
      {"update_registration_token", {{{"token", "sampletoken1"}, {"uses_allowed", 5}}}},
      {"delete_registration_token", {{{"token", "sampletoken1"}}}},
      {"list_user_media", {{{"user_id", "@a:hs.test"}}}},
      {"list_room_media", {{{"room_id", "!r:hs.test"}}}},
      {"quarantine_media", {{{"media", "mxc://hs.test/abc"}}}},
      {"protect_media", {{{"media_id", "abc"}}}},
      {"delete_media", {{{"media", "mxc://hs.test/abc"}}}},
      {"delete_old_media", {{{"before_ts", 1700000000000}}}},
      {"purge_remote_media", {{{"before_ts", 1700000000000}}}},
      {"media_usage", {json::object()}},
  };
  return table;
}

std::vector<std::string> document_methods() {
  // The names come from the published document and not from samples(), so a method added there
  // without a sample fails the tests that walk this list.
  const json doc = json::parse(read_file(ROOMWELL_OPENRPC_FILE));
  std::vector<std::string> names;
  for (const auto& m : doc["methods"]) names.push_back(m["name"].get<std::string>());
  return names;
}

bool takes(const std::string& method, const std::string& param) {
  // Parsed once and kept, since the secrets test asks for method after method. An unknown method
  // or parameter gives false.
  static const json doc = json::parse(read_file(ROOMWELL_OPENRPC_FILE));
  for (const auto& m : doc["methods"]) {
    if (m["name"] != method) continue;
    // The document is const here, so operator[] cannot add a missing key: a method entry needs a
    // params array, even an empty one, to be looked up.
    for (const auto& p : m["params"]) {
      if (p["name"] == param) return true;
    }
  }
  return false;
}

// An answer the homeserver gives to whatever has no script of its own: success, with the
// members the operations read.
Reply generic_answer() {
  // One object serves many endpoints, so its members must agree with the samples: del-1, purge-1
  // and report 1 are the ids the samples ask about. With admin false, the guard for the last
  // administrator does not stop the delete_user sample.
  return Reply::json(200, {{"user_id", "@root:hs.test"}, {"event_id", "$e:hs.test"}, {"admin", false},
                           {"deactivated", false}, {"name", "@a:hs.test"}, {"users", json::array()},
                           {"rooms", json::array()}, {"chunk", json::array()}, {"results", json::array()},
                           {"joined_rooms", json::array()}, {"devices", json::array()}, {"total", 0},
                           {"total_rooms", 0}, {"block", false}, {"delete_id", "del-1"}, {"purge_id", "purge-1"},
                           {"status", "complete"}, {"event_reports", json::array()}, {"members", json::array()},
                           {"aliases", json::array()}, {"id", 1}, {"room_id", "!r:hs.test"}});
}

// Holds two independent observations against each other: what a method did, seen in the requests
// and the configuration file, and how many records it left. A method that acts must leave two, an
// intent and an outcome; one that does not act must leave none.
TEST_F(AuditedDaemon, TheTableMarksExactlyTheMethodsThatSendChangesOrWriteFiles) {
  hs_.set_default(generic_answer());
  const fs::path config = dir_.path() / "home/tavro/cfg/tavro_roomwell.toml";
  for (const auto& method : document_methods()) {
    SCOPED_TRACE(method);
    const auto sample = samples().find(method);
    ASSERT_NE(sample, samples().end())
        << "method '" << method << "' has no sample params in tests/blackbox/audit_test.cpp samples(): add a line "
        << "whose params make it do its work against the scripted homeserver";
    if (sample->second.script) sample->second.script(hs_);
    // Earlier methods in the loop also left requests; without clearing them, a reading method
    // would be blamed for a predecessor's change.
    hs_.clear_requests();
    const std::string config_before = read_file(config);
    const std::size_t records_before = trail_records(trail_dir()).size();

    const std::string answer = call(method, sample->second.params);
    // A sample that fails may stop before it acts, and the method would then look like one that
    // only reads.
    EXPECT_FALSE(json::parse(answer, nullptr, false).contains("error")) << "the sample should succeed: " << answer;

    // A change to the configuration file reaches no homeserver, so comparing the content before
    // and after is the one way to see it.
    bool changed = read_file(config) != config_before;
    std::string what = changed ? "wrote the configuration file" : "";
    for (const auto& r : hs_.requests()) {
      if (acting(r)) {
        changed = true;
        what = r.method + " " + r.target;
      }
    }
    // The subtraction is unsigned and relies on the trail not losing records during the call.
    const std::size_t records = trail_records(trail_dir()).size() - records_before;
    if (changed) {
      EXPECT_EQ(records, 2u) << method << " " << what << " but the trail has " << records
                             << " new record(s): mark it Effect::Changes in its method table";
    } else {
      EXPECT_EQ(records, 0u) << method << " sent only reads and wrote nothing, yet it is audited: mark it "
                             << "Effect::Reads, or choose sample params that make it act";
    }
  }
}

TEST_F(AuditedDaemon, NoSecretReachesTheTrail) {
  hs_.set_default(generic_answer());
  // The process id makes the values differ from run to run, and the fixed ending keeps them unlike
  // ordinary record text.
  const std::string tag = std::to_string(::getpid());
  // Each secret a caller may send, by the name every method gives it; each audited method gets
  // them all, on top of its own sample (so its own secret parameter carries one of them).
  const std::map<std::string, std::string> secrets = {
      {"password", "Pw-" + tag + "-xK3"},          {"new_password", "NewPw-" + tag + "-xK3"},
      {"token", "RegTok-" + tag + "-xK3"},         {"registration_token", "RegTok2-" + tag + "-xK3"},
      {"access_token", "AccTok-" + tag + "-xK3"},  {"body", "Body text " + tag + " xK3"},
      {"message", "Message text " + tag + " xK3"},
  };
  std::size_t audited = 0;
  for (const auto& method : document_methods()) {
    const auto sample = samples().find(method);
    ASSERT_NE(sample, samples().end()) << "no sample params for " << method;
    if (sample->second.script) sample->second.script(hs_);
    const std::size_t before = trail_records(trail_dir()).size();
    // The real call comes first, then a dry run where the method takes one, because a dry run
    // writes a record of its own kind that could leak as well.
    for (const bool dry : {false, true}) {
      if (dry && !takes(method, "dry_run")) continue;
      // Works on a copy, since the table is shared. The loop below overwrites values the sample
      // already has: the token sampletoken1, for example, becomes the RegTok- value.
      json params = sample->second.params;
      // Secrets the method does not know stay out of its config record.
      for (const auto& [name, value] : secrets) params[name] = value;
      if (dry) params["dry_run"] = true;
      // The answer is ignored on purpose: a call refused for its odd parameters may still leave
      // records, and those must not hold secrets either.
      call(method, params);
      // The configuration record carries them too, one level down.
      if (method == "update_config") {
        // Starts again from the sample, so that here the secrets sit inside config beside ui_port
        // and not at the top level, which tests redaction in nested objects.
        json nested = sample->second.params;
        for (const auto& [name, value] : secrets) nested["config"][name] = value;
        call(method, nested);
      }
    }
    if (trail_records(trail_dir()).size() > before) ++audited;
  }
  // Keeps the test from passing on nothing: with too few audited methods, the searches below would
  // find no secret simply because little was written.
  EXPECT_GE(audited, 7u);
  const std::string text = trail_text(trail_dir());
  ASSERT_FALSE(text.empty());
  // A registration token may appear only as the target of the token methods' own records.
  std::string outside_token_targets;
  // Takes a copy of each record, because erasing the target changes it. Only the token methods
  // lose that member, so a token that turns up in their params or error, or in another method's
  // target, is still caught.
  for (json r : trail_records(trail_dir())) {
    if (r["method"].get<std::string>().find("registration_token") != std::string::npos) r.erase("target");
    outside_token_targets += r.dump() + "\n";
  }
  for (const auto& [name, value] : secrets) {
    // The token value is sought in the reduced text, the others in the raw files. Since
    // NewPw-…-xK3 contains Pw-…-xK3, a leaked new_password is reported under password too.
    const std::string& where = name == "token" ? outside_token_targets : text;
    EXPECT_EQ(where.find(value), std::string::npos) << name << " in the trail";
  }
  EXPECT_EQ(text.find("pw-root-Zq8"), std::string::npos) << "the profile's password";
  EXPECT_EQ(text.find("tok-root-Zq8"), std::string::npos) << "the profile's access token";
  EXPECT_EQ(text.find("pw-new-"), std::string::npos);
  // Shows that redaction took place, and that the secrets are not absent merely because parameters
  // were left out of the records.
  EXPECT_NE(text.find("[redacted]"), std::string::npos);
  // A homeserver that quotes a password back in its refusal: the outcome's error is scrubbed too.
  hs_.on("POST", "/_synapse/admin/v1/reset_password/%40q%3Ahs.test",
         Reply::json(400, {{"errcode", "M_WEAK_PASSWORD"}, {"error", "weak: " + secrets.at("new_password")}}));
  call("reset_password", {{"user_id", "@q:hs.test"}, {"new_password", secrets.at("new_password")}});
  // The trail is read again because text was taken before this call.
  EXPECT_EQ(trail_text(trail_dir()).find(secrets.at("new_password")), std::string::npos);
}

// Sends three calls that differ in headers and in outcome, then checks the six records by
// position: call n owns records 2n and 2n+1. The same six records then serve to check how
// get_audit_log filters and pages.
TEST_F(AuditedDaemon, RecordsCarryTheCallersPeerClientProfileTargetAndOutcome) {
  hs_.on("POST", "/_synapse/admin/v1/deactivate/%40a%3Ahs.test", Reply::json(200, json::object()));
  hs_.on("PUT", "/_synapse/admin/v1/rooms/%21r%3Ahs.test/block",
         Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "nope"}}));
  const json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "delete_user"}, {"params", {{"user_id", "@a:hs.test"}}}};
  const json block = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "disable_room"}, {"params", {{"room_id", "!r:hs.test"}}}};
  struct Case {
    std::vector<std::string> headers;
    json body;
    json client;
  };
  // The cases fix the order of choice for the client member: X-Tavro-Client wins over User-Agent,
  // User-Agent is used when it stands alone, and with neither the member is null.
  const Case cases[] = {
      {{"X-Tavro-Client: tavro-roomwell/0.1.0", "User-Agent: curl/8"}, body, "tavro-roomwell/0.1.0"},
      {{"User-Agent: curl/8"}, block, "curl/8"},
      {{}, body, nullptr},
  };
  for (const auto& c : cases) {
    // Built by hand and not through call(), because the headers are what is being varied.
    HttpRequest request;
    request.method = "POST";
    request.target = "/rpc";
    request.body = c.body.dump();
    request.headers = c.headers;
    request.headers.push_back("Content-Type: application/json");
    const HttpResponse r = http_request(daemon_->socket_path(), request);
    // HTTP status 200 is expected for disable_room too, although the homeserver answers it with
    // 403: the failure travels inside the JSON-RPC body.
    ASSERT_EQ(r.status, 200) << r.error;
  }
  const auto records = trail_records(trail_dir());
  ASSERT_EQ(records.size(), 6u);
  std::set<std::uint64_t> seqs;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json& r = records[i];
    SCOPED_TRACE(r.dump());
    seqs.insert(r["seq"].get<std::uint64_t>());
    EXPECT_EQ(r["phase"], i % 2 == 0 ? "intent" : "outcome");
    // i - i % 2 is the index of the pair's intent, so record 3 is compared with record 2. For an
    // intent this compares the record with itself.
    EXPECT_EQ(r["call"], records[i - i % 2]["call"]);
    EXPECT_EQ(r["call"].get<std::string>().size(), 16u);
    // The test process makes the connection itself, so its own pid and uid are the peer's.
    EXPECT_EQ(r["peer"], json({{"pid", ::getpid()}, {"uid", ::getuid()}}));
    EXPECT_EQ(r["client"], cases[i / 2].client);
    EXPECT_EQ(r["profile"], "adm");
    // 24 characters is the length of YYYY-MM-DDTHH:MM:SS.mmmZ, a UTC time with milliseconds.
    EXPECT_EQ(r["ts"].get<std::string>().size(), 24u);
  }
  EXPECT_EQ(seqs.size(), 6u);
  EXPECT_EQ(records[0]["target"], json::array({"@a:hs.test"}));
  EXPECT_EQ(records[1]["ok"], true);
  EXPECT_EQ(records[1]["error"], nullptr);
  EXPECT_TRUE(records[1]["duration_ms"].is_number());
  // Record 3 is an outcome, so this also shows that the target is repeated there and not kept in
  // the intent alone.
  EXPECT_EQ(records[3]["target"], json::array({"!r:hs.test"}));
  EXPECT_EQ(records[3]["ok"], false);
  EXPECT_EQ(records[3]["error"], "Matrix API error: nope");
  EXPECT_FALSE(records[0].contains("ok"));

  // get_audit_log: newest first, filtered and paged.
  const json all = json::parse(call("get_audit_log", json::object()))["result"];
  // Still six: reading the log is not audited. Otherwise each query would shift the results of the
  // next.
  ASSERT_EQ(all["records"].size(), 6u);
  EXPECT_EQ(all["records"][0]["seq"], records[5]["seq"]);
  // Null says that no older records remain, which is how a caller knows when to stop paging.
  EXPECT_EQ(all["next_before_seq"], nullptr);
  const json rooms = json::parse(call("get_audit_log", {{"target", "!r:hs.test"}}))["result"];
  EXPECT_EQ(rooms["records"].size(), 2u);
  // The two delete_user calls left four matching records. A limit of 3 returns the newest three
  // and a cursor, and the next page must hold just the oldest, records[0].
  const json page = json::parse(call("get_audit_log", {{"method", "delete_user"}, {"limit", 3}}))["result"];
  ASSERT_EQ(page["records"].size(), 3u);
  ASSERT_TRUE(page["next_before_seq"].is_number());
  const json rest =
      json::parse(call("get_audit_log", {{"method", "delete_user"}, {"before_seq", page["next_before_seq"]}}))["result"];
  EXPECT_EQ(rest["records"].size(), 1u);
  EXPECT_EQ(rest["records"][0]["seq"], records[0]["seq"]);
}

TEST_F(AuditedDaemon, GetAuditLogRefusesBadParams) {
  // The limits 0 and 1001 lie just outside the permitted range at either end, and "5" shows that a
  // numeric string is not converted.
  const std::pair<json, std::string> cases[] = {
      {{{"limit", 0}}, "Invalid params: limit must be an integer from 1 to 1000, found integer `0`"},
      {{{"limit", 1001}}, "Invalid params: limit must be an integer from 1 to 1000, found integer `1001`"},
      {{{"limit", "5"}}, "Invalid params: limit must be an integer from 1 to 1000, found string \"5\""},
      {{{"since", "yesterday"}},
       "Invalid params: since must be an RFC 3339 date-time such as 2026-12-21T09:00:00Z, found string \"yesterday\""},
      {{{"until", 5}}, "Invalid params: until must be an RFC 3339 date-time such as 2026-12-21T09:00:00Z, found integer `5`"},
      {{{"method", true}}, "Invalid params: method must be a string, found boolean `true`"},
      {{{"before_seq", -1}}, "Invalid params: before_seq must be an integer from 1 to 9223372036854775807, found integer `-1`"},
  };
  // The whole response is compared, so the wording, the backquotes around numbers and the quotes
  // around strings are part of what callers get.
  for (const auto& [params, message] : cases) EXPECT_EQ(call("get_audit_log", params), error(-32602, message));
}

TEST_F(AuditedDaemon, DeleteUserGuardsAgainstLockingTheOperatorOut) {
  const std::string deactivate_b = "/_synapse/admin/v1/deactivate/%40b%3Ahs.test";
  hs_.on("POST", "/_synapse/admin/v1/deactivate/%40root%3Ahs.test", Reply::json(200, json::object()));
  hs_.on("POST", deactivate_b, Reply::json(200, json::object()));
  hs_.on("GET", kUsers + "/%40b%3Ahs.test",
         Reply::json(200, {{"name", "@b:hs.test"}, {"admin", true}, {"deactivated", false}}));
  const auto list = [](json users) { return Reply::json(200, {{"users", std::move(users)}}); };
  // Matched with its query, which asks for deactivated accounts too, so it is up to the guard to
  // leave them out of its count.
  const std::string list_target = kUsers + "?guests=false&deactivated=true&limit=250";

  // The profile's own account.
  EXPECT_EQ(call("delete_user", {{"user_id", "@root:hs.test"}}),
            error(-32000, "Refusing to deactivate @root:hs.test: it is the account of profile 'adm' itself "
                          "(force: true does it anyway)"));
  // The last active administrator (another one is deactivated).
  hs_.on_target("GET", list_target,
                list({{{"name", "@b:hs.test"}, {"admin", true}}, {{"name", "@c:hs.test"}, {"admin", true}, {"deactivated", true}},
                      {{"name", "@root:hs.test"}, {"admin", false}}}));
  // Of the three accounts listed, @c is deactivated and @root is not an administrator here. That
  // leaves @b as the one active administrator, and deactivating it would leave zero.
  EXPECT_EQ(call("delete_user", {{"user_id", "@b:hs.test"}}),
            error(-32000, "Refusing to deactivate @b:hs.test: it is the last active server administrator "
                          "(force: true does it anyway)"));
  // The guards may look things up, but nothing that changes the server may have been sent by now.
  for (const auto& r : hs_.requests()) EXPECT_FALSE(acting(r)) << r.method << " " << r.target;
  const auto refused = trail_records(trail_dir());
  // Two refused calls with two records each: an intent, then a record with phase refused where an
  // outcome would otherwise stand.
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[1]["phase"], "refused");
  EXPECT_EQ(refused[3]["phase"], "refused");
  EXPECT_EQ(refused[3]["ok"], false);

  // force: true acts without asking the homeserver first.
  hs_.clear_requests();
  EXPECT_EQ(call("delete_user", {{"user_id", "@root:hs.test"}, {"force", true}}), result("true"));
  ASSERT_EQ(hs_.requests().size(), 1u);
  EXPECT_EQ(hs_.requests()[0].method, "POST");

  // With a second active administrator, no guard holds.
  hs_.on_target("GET", list_target,
                list({{{"name", "@b:hs.test"}, {"admin", true}}, {{"name", "@root:hs.test"}, {"admin", true}}}));
  // Now @b and @root are both active administrators, so one remains after the call and it goes
  // through without force.
  EXPECT_EQ(call("delete_user", {{"user_id", "@b:hs.test"}}), result("true"));
  EXPECT_EQ(hs_.requests("POST", deactivate_b).size(), 1u);
  EXPECT_EQ(trail_records(trail_dir()).back()["phase"], "outcome");
}

// If such a flag were read as false, a caller who meant to try things out would deactivate a real
// account. Hence a string, a number and an object are each refused.
TEST_F(AuditedDaemon, ADryRunFlagThatIsNotABooleanIsRefusedNotActedOn) {
  for (const json& flag : {json("true"), json(1), json::object()}) {
    SCOPED_TRACE(flag.dump());
    const std::string answer = call("delete_user", {{"user_id", "@a:hs.test"}, {"dry_run", flag}});
    EXPECT_EQ(json::parse(answer)["error"]["code"], -32602) << answer;
    EXPECT_NE(answer.find(", expected a boolean"), std::string::npos) << answer;
  }
  // Checked after the three calls: the refusal comes before the homeserver is asked and before an
  // intent is written.
  EXPECT_TRUE(hs_.requests().empty());
  EXPECT_TRUE(trail_records(trail_dir()).empty());
}

TEST_F(AuditedDaemon, DryRunsSendOnlyReadsAndSayWhatWouldHappen) {
  // The password_hash is in the answer so that the test can show it is left out of the account
  // details handed to the caller.
  hs_.on("GET", kUsers + "/%40a%3Ahs.test",
         Reply::json(200, {{"name", "@a:hs.test"}, {"displayname", "A"}, {"admin", false}, {"deactivated", false},
                           {"password_hash", "$2b$secret"}}));
  hs_.on("GET", "/_synapse/admin/v1/users/%40a%3Ahs.test/joined_rooms",
         Reply::json(200, {{"joined_rooms", {"!r1:hs.test", "!r2:hs.test"}}, {"total", 2}}));
  hs_.on("GET", kUsers + "/%40a%3Ahs.test/devices",
         Reply::json(200, {{"devices", {{{"device_id", "D1"}, {"display_name", "phone"}, {"last_seen_ts", 5}}}}}));
  hs_.on("GET", "/_synapse/admin/v1/rooms/%21r%3Ahs.test",
         Reply::json(200, {{"room_id", "!r:hs.test"}, {"name", "R"}, {"joined_members", 3}}));
  hs_.on("GET", "/_synapse/admin/v1/rooms/%21r%3Ahs.test/block", Reply::json(200, {{"block", false}}));
  hs_.on("GET", kUsers + "/%40root%3Ahs.test", Reply::json(200, {{"name", "@root:hs.test"}, {"admin", true}}));
  hs_.on("GET", "/_synapse/admin/v1/users/%40root%3Ahs.test/joined_rooms", Reply::json(200, {{"joined_rooms", json::array()}}));
  hs_.on("GET", kUsers + "/%40root%3Ahs.test/devices", Reply::json(200, {{"devices", json::array()}}));

  const json deleted = json::parse(call("delete_user", {{"user_id", "@a:hs.test"}, {"dry_run", true}}))["result"];
  EXPECT_EQ(deleted["dry_run"], true);
  // The counts come from the scripted answers: two ids in joined_rooms and one entry in devices.
  EXPECT_EQ(deleted["would"], "Would deactivate @a:hs.test (not erased), a member of 2 room(s) with 1 device(s)");
  EXPECT_EQ(deleted["details"]["account"]["displayname"], "A");
  EXPECT_FALSE(deleted["details"]["account"].contains("password_hash"));
  EXPECT_EQ(deleted["details"]["rooms"]["room_ids"], json({"!r1:hs.test", "!r2:hs.test"}));
  EXPECT_EQ(deleted["details"]["devices"]["devices"][0]["device_id"], "D1");
  EXPECT_EQ(deleted["details"]["refusal"], nullptr);

  // A dry run that meets a guard still returns a result, with the refusal told in its would text.
  // rfind from position 0 equals 0 only if the text begins with these words.
  const json own = json::parse(call("delete_user", {{"user_id", "@root:hs.test"}, {"dry_run", true}}))["result"];
  EXPECT_EQ(own["would"].get<std::string>().rfind("Would refuse: Refusing to deactivate @root:hs.test", 0), 0u)
      << own.dump();

  // No new_password is given: the dry run of this method does without it.
  const json reset = json::parse(call("reset_password", {{"user_id", "@a:hs.test"}, {"dry_run", true}}))["result"];
  EXPECT_EQ(reset["would"], "Would set a new password for @a:hs.test and log out its 1 device(s)");

  const json room = json::parse(call("disable_room", {{"room_id", "!r:hs.test"}, {"dry_run", true}}))["result"];
  EXPECT_EQ(room["would"], "Would block !r:hs.test (3 joined member(s)): nobody could join it any more");
  EXPECT_EQ(room["details"]["block"]["block"], false);

  for (const auto& r : hs_.requests()) EXPECT_EQ(r.method, "GET") << r.target;
  const auto records = trail_records(trail_dir());
  // One record for each of the four dry runs, not an intent and outcome pair. ok is true even for
  // the one that says it would refuse, because the dry run itself succeeded.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    EXPECT_EQ(r["phase"], "dry_run");
    EXPECT_EQ(r["ok"], true);
  }
}

TEST(AuditUnavailable, AdminCallsAreRefusedBeforeTheyActAndBaseCallsGoOnWithAnError) {
  FakeHomeserver hs;
  script_admin_server(hs);
  TempDir dir;
  // A plain file where a directory is needed makes opening the trail fail with ENOTDIR (20), even
  // for a test run as root, whom missing permissions would not stop.
  write_file(dir.path() / "not-a-dir", "x");
  write_profile(dir.path() / "home", "adm", admin_profile(hs.url()));
  write_profile(dir.path() / "home", "plain",
                "server_url = \"" + hs.url() + "\"\nusername = \"u\"\npassword = \"p\"\n");
  DaemonOptions options;
  options.env["TAVRO_AUDIT_DIR"] = (dir.path() / "not-a-dir" / "audit").string();
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  ASSERT_TRUE(daemon.wait_stdout("Profile 'adm' account is a server administrator")) << daemon.out();
  hs.clear_requests();
  const std::string trail = (dir.path() / "not-a-dir" / "audit").string();
  const std::string why = "Audit trail unavailable: " + trail + ": Not a directory (os error 20)";
  EXPECT_EQ(rpc(daemon.socket_path(), "delete_user", {{"user_id", "@a:hs.test"}, {"profile", "adm"}}),
            error(-32000, why));
  // The trail is tried before anything is sent, so an admin-mode call that cannot be recorded
  // leaves the homeserver untouched.
  EXPECT_TRUE(hs.requests().empty());
  // A base method outside admin mode goes on; the failure is an ERROR line.
  EXPECT_EQ(rpc(daemon.socket_path(), "delete_user", {{"user_id", "@a:hs.test"}, {"profile", "plain"}}), result("true"));
  EXPECT_TRUE(daemon.wait_stderr("[ERROR] " + why + "; going on with delete_user")) << daemon.all_output();
  // Reading names the file audit.jsonl in its error, whereas the writing side above names the
  // directory.
  EXPECT_EQ(rpc(daemon.socket_path(), "get_audit_log", json::object()),
            error(-32000, "Audit trail unavailable: " + trail + "/audit.jsonl: Not a directory (os error 20)"));
}

// No profile is written here, so the calls need no homeserver and the load falls on the trail. 64
// callers with 4 calls each make 256 calls and 512 records.
TEST(AuditConcurrency, SixtyFourCallersLeaveWholeRecordsWithDistinctSeq) {
  TempDir dir;
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  constexpr int kCallers = 64;
  constexpr int kEach = 4;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int c = 0; c < kCallers; ++c) {
    // c is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go away.
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const json params = {{"user_id", "@u" + std::to_string(c) + "-" + std::to_string(i) + ":hs"}};
        if (rpc_post(daemon.socket_path(), json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "delete_user"},
                                                {"params", params}}.dump())
                .body == result("true")) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, kCallers * kEach);
  std::vector<std::string> bad;
  const auto records = trail_records(daemon.home() / "tavro/var/audit", &bad);
  // bad.front() is evaluated only when the check fails, and then bad has at least one line; on an
  // empty vector the call would be undefined.
  EXPECT_TRUE(bad.empty()) << bad.front();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(2 * kCallers * kEach));
  std::set<std::uint64_t> seqs;
  std::map<std::string, std::vector<std::string>> phases;
  for (const auto& r : records) {
    seqs.insert(r["seq"].get<std::uint64_t>());
    phases[r["call"].get<std::string>()].push_back(r["phase"].get<std::string>());
  }
  EXPECT_EQ(seqs.size(), records.size());
  // 512 distinct numbers with 512 as the largest mean that counting from 1 left no gap.
  EXPECT_EQ(*seqs.rbegin(), records.size());
  EXPECT_EQ(phases.size(), static_cast<std::size_t>(kCallers * kEach));
  // Records of different calls may interleave, but within one call the intent must come before the
  // outcome. This works because trail_records keeps the order of the file.
  for (const auto& [call, list] : phases) EXPECT_EQ(list, (std::vector<std::string>{"intent", "outcome"})) << call;
}

TEST_F(AuditedDaemon, SeqGoesOnAfterARestart) {
  // A dry run is used since it leaves a single record, so the records before and after the restart
  // are neighbours.
  call("delete_user", {{"user_id", "@a:hs.test"}, {"dry_run", true}});
  daemon_->kill();
  start();
  call("delete_user", {{"user_id", "@a:hs.test"}, {"dry_run", true}});
  const auto records = trail_records(trail_dir());
  ASSERT_EQ(records.size(), 2u);
  // The counter in memory went with the old process, so the new one has to continue from what is
  // on disk: neither starting over nor skipping a number.
  EXPECT_EQ(records[1]["seq"].get<std::uint64_t>(), records[0]["seq"].get<std::uint64_t>() + 1);
}

}  // namespace
}  // namespace roomwell::blackbox
