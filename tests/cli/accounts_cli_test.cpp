// tavro-roomwell's account, token and media commands against the real daemon, a profile in admin
// mode and a scripted homeserver: what each sends, what it prints for people and for scripts,
// the questions before destructive actions, times, sizes and dry runs.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_runner.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"
#include "shared_daemon.hpp"

namespace roomwell::clitest {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using json = nlohmann::json;

using blackbox::kV1;
using blackbox::kV2;
// User ids are percent-encoded in request paths: %40 is the at sign and %3A the colon. The
// expected requests are compared as text, so this spelling matters.
const std::string kAlice1 = kV1 + "/users/%40alice%3Aexample.org";
const std::string kAlice2 = kV2 + "/users/%40alice%3Aexample.org";

// Gives the homeserver fixed answers. They do not change with the requests, so a logout leaves
// both devices listed and later cases see the same server. The values printed by the commands come
// from here: whoever changes one must change the expected texts too.
void script(FakeHomeserver& hs) {
  blackbox::script_admin_server(hs, "@roomwell:example.org", "syt_admin");
  // creation_ts is in seconds here, while the device and session times are in milliseconds.
  // 1718000000 is 2024-06-10T06:13:20 UTC, and the last_seen_ts 1718000060000 below is one minute
  // later. The null avatar_url and the absent user type are both printed as a dash.
  hs.on("GET", kAlice2,
        Reply::json(200, {{"name", "@alice:example.org"}, {"displayname", "Alice"}, {"admin", 0}, {"deactivated", 0},
                          {"shadow_banned", 0}, {"creation_ts", 1718000000}, {"avatar_url", nullptr},
                          {"threepids", json::array({{{"medium", "email"}, {"address", "alice@example.org"}}})}}));
  // LAPTOP carries nothing but its id, so its row is dashes after the first column, and the user's
  // own last seen time comes from PHONE alone.
  hs.on("GET", kAlice2 + "/devices",
        Reply::json(200, {{"devices", json::array({{{"device_id", "PHONE"}, {"display_name", "Alice's phone"},
                                                    {"last_seen_ip", "10.1.2.3"}, {"last_seen_ts", 1718000060000},
                                                    {"last_seen_user_agent", "Element/1.11"}},
                                                   {{"device_id", "LAPTOP"}}})},
                          {"total", 2}}));
  // The device key is the empty string, which the sessions table shows as a dash.
  hs.on("GET", kV1 + "/whois/%40alice%3Aexample.org",
        Reply::json(200, {{"devices", {{"", {{"sessions", json::array({{{"connections", json::array({{{"ip", "10.1.2.3"},
                                                                                                    {"last_seen", 1718000060000},
                                                                                                    {"user_agent", "Element/1.11"}}})}}})}}}}}}));
  // Listed with !ops first, while the expected output has !lobby first, so the tests notice when
  // the rooms are no longer sorted.
  hs.on("GET", kAlice1 + "/joined_rooms", Reply::json(200, {{"joined_rooms", {"!ops:example.org", "!lobby:example.org"}}}));
  // A null uses_allowed is printed as unlimited and a null expiry_time as never. The USES column
  // counts completed uses: completed 1 with uses_allowed 3 gives "1 of 3", and pending uses have a
  // column of their own.
  hs.on("GET", kV1 + "/registration_tokens",
        Reply::json(200, {{"registration_tokens",
                           json::array({{{"token", "abcd"}, {"uses_allowed", 3}, {"pending", 0}, {"completed", 1}, {"expiry_time", nullptr}},
                                        {{"token", "wxyz"}, {"uses_allowed", nullptr}, {"pending", 1}, {"completed", 9},
                                         {"expiry_time", 1798761600000}}})}}));
  // Creating and updating get the same answer. The update case asks for --unlimited --never and
  // still expects "0 of 5" and a 2027 expiry, because the table prints the server's answer and not
  // the request.
  const json created = {{"token", "defg"}, {"uses_allowed", 5}, {"pending", 0}, {"completed", 0}, {"expiry_time", 1798761600000}};
  hs.on("POST", kV1 + "/registration_tokens/new", Reply::json(200, created));
  hs.on("PUT", kV1 + "/registration_tokens/defg", Reply::json(200, created));
  // Sizes are printed in steps of 1024: 15728640 bytes are 15.0 MiB and 1536 bytes are 1.5 KiB.
  // Two of seven users are listed, and next_token 2 leads to the note about --from 2 on standard
  // error. The missing displayname of the second user becomes a dash.
  hs.on("GET", kV1 + "/statistics/users/media",
        Reply::json(200, {{"users", json::array({{{"user_id", "@alice:example.org"}, {"displayname", "Alice"}, {"media_count", 12},
                                                  {"media_length", 15728640}},
                                                 {{"user_id", "@bob:example.org"}, {"media_count", 1}, {"media_length", 1536}}})},
                          {"next_token", 2},
                          {"total", 7}}));
  // safe_from_quarantine fills the PROTECTED column; the null quarantined_by becomes "no" and the
  // null last_access_ts a dash.
  hs.on("GET", kAlice1 + "/media",
        Reply::json(200, {{"media", json::array({{{"media_id", "abcDEF"}, {"media_type", "image/png"}, {"media_length", 2048},
                                                  {"upload_name", "cat.png"}, {"created_ts", 1718000000000},
                                                  {"last_access_ts", nullptr}, {"quarantined_by", nullptr},
                                                  {"safe_from_quarantine", true}}})},
                          {"total", 1}}));
  // The counts in this and the next three answers are the ones the commands report: 4 quarantined,
  // 1 and 2 deleted, 3 purged.
  hs.on("POST", kV1 + "/user/%40alice%3Aexample.org/media/quarantine", Reply::json(200, {{"num_quarantined", 4}}));
  hs.on("DELETE", kV1 + "/media/example.org/abcDEF", Reply::json(200, {{"deleted_media", {"abcDEF"}}, {"total", 1}}));
  hs.on("POST", kV1 + "/media/example.org/delete", Reply::json(200, {{"deleted_media", {"a", "b"}}, {"total", 2}}));
  hs.on("POST", kV1 + "/purge_media_cache", Reply::json(200, {{"deleted", 3}}));
  // Whatever has no scripted answer gets status 200 and an empty object, enough for actions that
  // print nothing from the answer.
  hs.set_default(Reply::json(200, json::object()));
}

class AccountsCli : public blackbox::HomeserverSuite<> {
 protected:
  // begin() must come first, since it creates the homeserver and the directory that home() lies
  // in. The profile needs the homeserver's URL, and it has to be on disk before start() runs the
  // daemon.
  static void SetUpTestSuite() {
    begin();
    script(*hs_);
    blackbox::write_profile(home(), "ops",
                            "server_url = \"" + hs_->url() + "\"\nusername = \"roomwell\"\npassword = \"pw\"\nadmin_api = \"synapse\"\n");
    start();
  }
  // HOME is the daemon's own home, so the command and the daemon work with the same directory
  // tree. The expected times end in +00:00, and TZ keeps the zone of the test machine out of them.
  static Env env() { return {{"HOME", daemon_->home().string()}, {"TZ", "UTC"}, {"TERM", "xterm"}}; }
  static CliRun cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_cli(args, env(), input);
  }
  // The admin-API requests since the test began, as "METHOD target body".
  static std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : hs_->requests()) {
      // GET requests are left out because commands also look things up, for example the device
      // list for --all; what stays is what could change the server. The prefix drops requests
      // outside the admin API, such as a login. The target includes the query string, and a
      // request without a body gets no trailing space.
      if (r.path.starts_with("/_synapse/admin") && r.method != "GET") {
        out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
      }
    }
    return out;
  }
};

std::string describe(const CliRun& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

TEST_F(AccountsCli, TablesForPeople) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // Empty unless a case gives it; of the cases below, just media usage expects a note on
    // standard error.
    std::string err = "";
  };
  // Compared as exact text, so the padding counts: a column is as wide as its longest cell plus
  // two spaces, and the last one is not padded. "Alice's phone" has 13 characters, so the column
  // after it starts 15 characters further on.
  const Case cases[] = {
      {{"users", "show", "@alice:example.org"},
       "FIELD            VALUE\n"
       "user id          @alice:example.org\n"
       "display name     Alice\n"
       "avatar           -\n"
       "admin            no\n"
       "deactivated      no\n"
       "shadow-banned    no\n"
       "created          2024-06-10T06:13:20+00:00\n"
       "user type        -\n"
       "third-party ids  email alice@example.org\n"
       "devices          2\n"
       "last seen        2024-06-10T06:14:20+00:00\n"
       "\n"
       "DEVICE ID  DISPLAY NAME   LAST SEEN                  IP        USER AGENT\n"
       "PHONE      Alice's phone  2024-06-10T06:14:20+00:00  10.1.2.3  Element/1.11\n"
       "LAPTOP     -              -                          -         -\n"
       "\n"
       "ROOM ID\n"
       "!lobby:example.org\n"
       "!ops:example.org\n"},
      {{"users", "sessions", "@alice:example.org"},
       "DEVICE ID  IP        LAST SEEN                  USER AGENT\n"
       "-          10.1.2.3  2024-06-10T06:14:20+00:00  Element/1.11\n"},
      {{"tokens", "list"},
       "TOKEN  USES            PENDING  EXPIRES\n"
       "abcd   1 of 3          0        never\n"
       "wxyz   9 of unlimited  1        2027-01-01T00:00:00+00:00\n"},
      {{"media", "usage"},
       "USER ID             DISPLAY NAME  FILES  SIZE\n"
       "@alice:example.org  Alice         12     15.0 MiB\n"
       "@bob:example.org    -             1      1.5 KiB\n",
       "note: more users: 7 in all; the next page starts at --from 2\n"},
      {{"media", "list", "--user", "@alice:example.org"},
       "MEDIA ID  TYPE       SIZE     NAME     CREATED                    LAST USED  QUARANTINED  PROTECTED\n"
       "abcDEF    image/png  2.0 KiB  cat.png  2024-06-10T06:13:20+00:00  -          no           yes\n"},
  };
  for (const auto& c : cases) {
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // --json: the service's answers as they are.
  const CliRun j = cli({"--json", "users", "show", "@alice:example.org"});
  ASSERT_EQ(j.status, 0) << describe(j);
  const json shown = json::parse(j.out);
  // JSON output keeps the number as the server sent it, where the table turns it into a date.
  EXPECT_EQ(shown["user"]["creation_ts"], 1718000000);
  EXPECT_EQ(shown["devices"].size(), 2u);
  // Arrays compare in order, so this also requires the rooms to be sorted in the JSON form.
  EXPECT_EQ(shown["rooms"], json({"!lobby:example.org", "!ops:example.org"}));
}

TEST_F(AccountsCli, EachActionSendsItsRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // The full list in order: one extra changing request fails the case. Devices named with
    // --device are sent as given, even TABLET, which is not in the scripted device list, while
    // --all sends the ids from that list.
    std::vector<std::string> requests;
  };
  // The expiry 02:00 at offset +02:00 is midnight UTC, sent as 1798761600000 milliseconds. A bare
  // date means midnight UTC, so 2026-01-01 gives the same 1767225600000 as the form with a time,
  // and the fraction .5 adds 500. 10M is 10 * 1024 * 1024 = 10485760, and without --larger-than
  // the limit sent is 0. keep_profiles is true unless --include-profiles is given.
  const Case cases[] = {
      {{"users", "logout", "@alice:example.org", "--device", "PHONE", "--device", "TABLET", "--yes"},
       "Logged out 2 devices of @alice:example.org on profile 'ops'.\n",
       {"POST " + kAlice2 + R"(/delete_devices {"devices":["PHONE","TABLET"]})"}},
      {{"users", "logout", "@alice:example.org", "--all", "-y"}, "Logged out 2 devices of @alice:example.org on profile 'ops'.\n",
       {"POST " + kAlice2 + R"(/delete_devices {"devices":["PHONE","LAPTOP"]})"}},
      {{"users", "admin", "@alice:example.org", "--grant", "--yes"},
       "Granted server administrator rights to @alice:example.org on profile 'ops'.\n",
       {"PUT " + kAlice1 + R"(/admin {"admin":true})"}},
      {{"users", "admin", "@alice:example.org", "--revoke", "--force", "--yes"},
       "Revoked the server administrator rights of @alice:example.org on profile 'ops'.\n",
       {"PUT " + kAlice1 + R"(/admin {"admin":false})"}},
      {{"users", "shadow-ban", "@alice:example.org", "--yes"}, "Shadow-banned @alice:example.org on profile 'ops'.\n",
       {"POST " + kAlice1 + "/shadow_ban {}"}},
      {{"users", "shadow-ban", "@alice:example.org", "--undo", "--yes"},
       "Lifted the shadow-ban of @alice:example.org on profile 'ops'.\n", {"DELETE " + kAlice1 + "/shadow_ban"}},
      {{"tokens", "create", "--uses", "5", "--expires", "2027-01-01T02:00:00+02:00"},
       "TOKEN  USES    PENDING  EXPIRES\ndefg   0 of 5  0        2027-01-01T00:00:00+00:00\n",
       {"POST " + kV1 + R"(/registration_tokens/new {"expiry_time":1798761600000,"uses_allowed":5})"}},
      {{"tokens", "update", "defg", "--unlimited", "--never"},
       "TOKEN  USES    PENDING  EXPIRES\ndefg   0 of 5  0        2027-01-01T00:00:00+00:00\n",
       {"PUT " + kV1 + R"(/registration_tokens/defg {"expiry_time":null,"uses_allowed":null})"}},
      {{"tokens", "delete", "defg", "--yes"}, "Deleted the registration token defg on profile 'ops'.\n",
       {"DELETE " + kV1 + "/registration_tokens/defg"}},
      {{"media", "quarantine", "--user", "@alice:example.org", "--yes"}, "Quarantined 4 file(s) on profile 'ops'.\n",
       {"POST " + kV1 + "/user/%40alice%3Aexample.org/media/quarantine {}"}},
      {{"media", "protect", "abcDEF", "--undo"}, "No longer protected: abcDEF\n", {"POST " + kV1 + "/media/unprotect/abcDEF {}"}},
      {{"media", "delete", "mxc://example.org/abcDEF", "--yes"}, "Deleted 1 file(s) on profile 'ops'.\n",
       {"DELETE " + kV1 + "/media/example.org/abcDEF"}},
      {{"media", "delete-old", "--before", "2026-01-01", "--larger-than", "10M", "--yes"},
       "Deleted 2 file(s) on profile 'ops'.\n",
       {"POST " + kV1 + "/media/example.org/delete?before_ts=1767225600000&size_gt=10485760&keep_profiles=true {}"}},
      {{"media", "delete-old", "--before", "2026-01-01T00:00:00Z", "--include-profiles", "--yes"},
       "Deleted 2 file(s) on profile 'ops'.\n",
       {"POST " + kV1 + "/media/example.org/delete?before_ts=1767225600000&size_gt=0&keep_profiles=false {}"}},
      {{"media", "purge-remote", "--before", "2026-01-01T00:00:00.5Z", "--yes"},
       "Purged 3 cached remote file(s) on profile 'ops'.\n",
       {"POST " + kV1 + "/purge_media_cache?before_ts=1767225600500 {}"}},
  };
  for (const auto& c : cases) {
    // SetUp clears the record once per test, so each case must clear it again, or sent() would
    // also return the requests of the cases before it.
    hs_->clear_requests();
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sent(), c.requests) << c.args[0] << " " << c.args[1];
  }
  // A duration before now: a time within the last minute of 90 days ago.
  hs_->clear_requests();
  const CliRun r = cli({"--json", "media", "purge-remote", "--before", "90d", "--yes"});
  EXPECT_EQ(r.out, "{\"deleted\":3}\n") << describe(r);
  const auto requests = hs_->requests("POST", kV1 + "/purge_media_cache");
  ASSERT_EQ(requests.size(), 1u);
  const auto at = requests[0].target.find("before_ts=");
  // The 10 is the length of "before_ts=". stoll stops at the first character that is not a digit,
  // so a parameter after the number would do no harm.
  const long long before = std::stoll(requests[0].target.substr(at + 10));
  // 90 days are 7776000000 milliseconds, too many for a 32-bit int, hence the LL. The clock is
  // read in whole seconds and after the command has finished, so the two values differ a little;
  // the tolerance below is 60000 ms.
  const long long expected = static_cast<long long>(std::time(nullptr)) * 1000 - 90LL * 86400 * 1000;
  EXPECT_NEAR(static_cast<double>(before), static_cast<double>(expected), 60000.0);
}

TEST_F(AccountsCli, DryRunsChangeNothingAndSaySo) {
  // No --yes is given and standard input is empty, yet the run ends with status 0: a dry run needs
  // no confirmation.
  const CliRun r = cli({"media", "delete", "mxc://example.org/abcDEF", "--dry-run"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out,
            "Dry run (nothing was changed): would delete the local media file mxc://example.org/abcDEF.\n"
            "  count: 1\n"
            "  media: mxc://example.org/abcDEF\n");
  const CliRun t = cli({"--json", "users", "shadow-ban", "@alice:example.org", "--dry-run"});
  EXPECT_EQ(t.status, 0) << describe(t);
  EXPECT_EQ(json::parse(t.out)["would"], "shadow-ban @alice:example.org");
  // sent() skips GET requests, so a dry run may still read from the server. front() is evaluated
  // only when the assertion fails, and then the list has an element.
  EXPECT_TRUE(sent().empty()) << sent().front();
}

TEST_F(AccountsCli, RefusalsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // 2 when the command itself refuses or the arguments are wrong, 1 when the refusal comes from
    // the service.
    int status;
    std::string err;
  };
  const std::string no_terminal = " without confirmation: standard input is not a terminal (give --yes)\n";
  // The first eight are actions that need a confirmation. Then come wrong arguments: 2026-02-30
  // has the right form but is no calendar day, and 10X has an unknown suffix. The --undo case
  // gives --yes, so a missing confirmation cannot be what stops it.
  const Case cases[] = {
      {{"users", "logout", "@alice:example.org", "--all"}, 2, "error: refusing to log out devices of @alice:example.org" + no_terminal},
      {{"users", "admin", "@alice:example.org", "--revoke"}, 2,
       "error: refusing to revoke the server administrator rights of @alice:example.org" + no_terminal},
      {{"users", "shadow-ban", "@alice:example.org"}, 2, "error: refusing to shadow-ban @alice:example.org" + no_terminal},
      {{"tokens", "delete", "abcd"}, 2, "error: refusing to delete the registration token abcd" + no_terminal},
      {{"media", "quarantine", "mxc://example.org/abcDEF"}, 2, "error: refusing to quarantine mxc://example.org/abcDEF" + no_terminal},
      {{"media", "delete", "--user", "@alice:example.org"}, 2,
       "error: refusing to delete every file uploaded by @alice:example.org" + no_terminal},
      {{"media", "delete-old", "--before", "30d"}, 2, "error: refusing to delete old media" + no_terminal},
      {{"media", "purge-remote", "--before", "30d"}, 2, "error: refusing to purge remote media" + no_terminal},
      {{"users", "logout", "@alice:example.org"}, 2, "error: give --device ID (one or more) or --all\n"},
      {{"users", "admin", "@alice:example.org", "--grant", "--revoke"}, 2, "error: give --grant or --revoke\n"},
      {{"media", "delete-old", "--before", "last week"}, 2,
       "error: --before last week: not a time; give RFC 3339 (2026-01-01T00:00:00Z) or a duration such as 90d, 12h, 30m\n"},
      {{"media", "delete-old", "--before", "2026-02-30"}, 2,
       "error: --before 2026-02-30: not a time; give RFC 3339 (2026-01-01T00:00:00Z) or a duration such as 90d, 12h, 30m\n"},
      {{"media", "delete-old", "--before", "7d", "--larger-than", "10X"}, 2,
       "error: --larger-than 10X: not a size; give bytes or a number with K, M, G or T (10M)\n"},
      {{"tokens", "update", "abcd"}, 2, "error: give --uses, --unlimited, --expires or --never\n"},
      {{"media", "quarantine", "--user", "@alice:example.org", "--undo", "--yes"}, 2, "error: --undo applies to one file (MXC) only\n"},
      {{"media", "list"}, 2, "error: give --user USER_ID or --room ROOM_ID\n"},
      // The service's own refusals come through as they are.
      {{"users", "rooms", "alice"}, 1, "error: Invalid params: user_id must be a user id such as @alice:example.org\n"},
      {{"media", "delete", "mxc://elsewhere.org/abcDEF", "--yes"}, 1,
       "error: Invalid params: mxc://elsewhere.org/abcDEF is not local media of example.org (purge_remote_media removes "
       "cached remote files)\n"},
  };
  for (const auto& c : cases) {
    // A "y" is waiting on standard input in each case, so the refusals also show that an answer
    // from something other than a terminal does not count as consent.
    const CliRun r = cli(c.args, "y\n");
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing clears the record inside the loop, so this one check covers all the cases.
  EXPECT_TRUE(sent().empty()) << sent().front();
}

TEST_F(AccountsCli, DestructiveActionsAskOnATerminal) {
  // Each step pairs a question with the keys that answer it; \r is what the Enter key sends. A
  // declined question ends with status 1, not with the 2 of a refusal without a terminal.
  const PtyRun no = run_in_pty({"users", "logout", "@alice:example.org", "--device", "PHONE"}, env(),
                               {{"Log out 1 device of @alice:example.org on profile 'ops'? [y/N] ", "n\r"}});
  EXPECT_TRUE(no.all_steps) << no.screen;
  EXPECT_EQ(no.status, 1) << no.screen;
  EXPECT_NE(no.screen.find("Cancelled; nothing was changed."), std::string::npos) << no.screen;
  EXPECT_TRUE(sent().empty());
  // The question repeats the arguments as they were understood: 1G appears as 1.00 GiB, the time
  // in full, and the default of keeping avatars is spelled out. A change to any of this wording
  // has to be made here too, as the answer depends on the text.
  const PtyRun yes = run_in_pty(
      {"media", "delete-old", "--before", "2026-01-01T00:00:00Z", "--larger-than", "1G"}, env(),
      {{"Delete local media last used before 2026-01-01T00:00:00+00:00 and larger than 1.00 GiB, avatars kept on "
        "profile 'ops'? This cannot be undone. [y/N] ",
        "y\r"}});
  EXPECT_TRUE(yes.all_steps) << yes.screen;
  EXPECT_EQ(yes.status, 0) << yes.screen;
  // The declined run sent nothing, so the record needs no clearing between the two runs. 1G is
  // 1024 * 1024 * 1024 = 1073741824 bytes.
  EXPECT_EQ(sent(), std::vector<std::string>{"POST " + kV1 +
                                             "/media/example.org/delete?before_ts=1767225600000&size_gt=1073741824&keep_profiles=true {}"});
}

// A plain TEST without the fixture: help is expected to work with no variables passed and no
// daemon started for it.
TEST(AccountsHelp, EveryCommandHasHelpWithAnExample) {
  // Kept by hand: a new command is covered only once it is added here. tokens and media also stand
  // alone, since a group has a help text of its own.
  const std::vector<std::vector<std::string>> commands = {
      {"users", "show"},       {"users", "devices"},    {"users", "logout"},     {"users", "sessions"},
      {"users", "rooms"},      {"users", "admin"},      {"users", "shadow-ban"}, {"tokens"},
      {"tokens", "list"},      {"tokens", "create"},    {"tokens", "update"},    {"tokens", "delete"},
      {"media"},               {"media", "list"},       {"media", "quarantine"}, {"media", "protect"},
      {"media", "delete"},     {"media", "delete-old"}, {"media", "purge-remote"}, {"media", "usage"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    const CliRun r = run_cli(args, {});
    // Builds the full command as typed, such as "tavro-roomwell users show", which the usage line
    // must repeat.
    std::string name = "tavro-roomwell";
    for (const auto& word : command) name += " " + word;
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_NE(r.out.find("Usage: " + name), std::string::npos) << r.out;
    // The pattern includes the line break and the indent, so the example must start on the line
    // right after its heading and begin with a call of the program.
    const auto at = r.out.find("Example:\n  tavro-roomwell ");
    EXPECT_NE(at, std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace roomwell::clitest
