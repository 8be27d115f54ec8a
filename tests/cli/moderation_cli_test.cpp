// The room moderation commands of tavro-roomwell: the real binary against the real daemon, whose
// admin-mode profile 'ops' points at a scripted homeserver playing example.org. What each command
// prints for people and for scripts, what it sends, and that it asks before it destroys.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_runner.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::clitest {
namespace {

using blackbox::Daemon;
using blackbox::TempDir;
using fakes::FakeHomeserver;
using fakes::RecordedRequest;
using fakes::Reply;
using json = nlohmann::json;

using blackbox::kV1;
using blackbox::kV2;
// The room id !r:example.org percent-encoded for a path: %21 is "!" and %3A is ":". The scripted
// paths have to be spelled this way to match what is requested for that room.
const std::string kRoom = kV1 + "/rooms/%21r%3Aexample.org";
// The last segment is the delete_id that the scripted DELETE replies below hand out. A test that
// changes one has to change the other, or the status polls find no script.
const std::string kStatus = kV2 + "/rooms/delete_status/d1";

bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }
std::string describe(const CliRun& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

// Fixture in which each test gets its own scripted homeserver, temporary directory and daemon,
// because googletest builds a new fixture object per test. A test adds replies to hs_, runs the
// binary through cli() or run_cli(), then compares exit status, both output streams and the
// requests hs_ recorded. Replies scripted in SetUp can be replaced later in a test by scripting
// the same method and path again.
class Moderation : public ::testing::Test {
 protected:
  void SetUp() override {
    blackbox::script_admin_server(hs_, "@roomwell:example.org", "syt_admin");
    // The null encryption and guest_access are deliberate: they exercise the "-" that `rooms show`
    // prints for a missing value.
    hs_.on("GET", kRoom,
           Reply::json(200, {{"room_id", "!r:example.org"}, {"name", "Lobby"}, {"topic", "Say hello"},
                             {"canonical_alias", "#lobby:example.org"}, {"creator", "@alice:example.org"},
                             {"joined_members", 3}, {"joined_local_members", 2}, {"version", "9"},
                             {"encryption", nullptr}, {"federatable", true}, {"public", true},
                             {"join_rules", "public"}, {"guest_access", nullptr}, {"history_visibility", "shared"},
                             {"state_events", 14}}));
    // The blocked state is not part of the room details above; it comes from its own endpoint, so
    // a room that is shown or listed with it needs this second reply.
    hs_.on("GET", kRoom + "/block", Reply::json(200, {{"block", false}}));
    // Listed out of order on purpose: ShowAndMembers expects @alice before @bob, which proves that
    // the output is sorted and not passed through.
    hs_.on("GET", kRoom + "/members",
           Reply::json(200, {{"members", {"@bob:example.org", "@alice:example.org", "@carol:remote.test"}}}));
    // Both profiles share server and credentials. They differ only in the admin_api line, so a
    // different result between 'example' and 'ops' comes from admin mode alone.
    const std::string home_text = "username = \"roomwell\"\npassword = \"pw\"\n";
    blackbox::write_profile(dir_.path() / "home", "example", "server_url = \"" + hs_.url() + "\"\n" + home_text);
    blackbox::write_profile(dir_.path() / "home", "ops",
                            "server_url = \"" + hs_.url() + "\"\n" + home_text + "admin_api = \"synapse\"\n");
    // Started last, once the homeserver has its replies and both profile files are on disk under
    // the daemon's directory.
    daemon_ = std::make_unique<Daemon>(dir_.path());
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // daemon that is not listening.
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->out() << daemon_->err();
    // Drops what the daemon sent while starting, so that later counts and emptiness checks see
    // only traffic caused by the test's own commands.
    hs_.clear_requests();
  }

  // Reads the home directory from daemon_, so it can be called only after SetUp has created it. TZ
  // is fixed because the expected output contains local times.
  Env env() const { return {{"HOME", daemon_->home().string()}, {"TZ", "UTC"}, {"TERM", "xterm"}}; }
  // Runs a command against the admin-mode profile: "--profile ops" goes in front of the given
  // arguments, and input becomes standard input. Tests of the other profile call run_cli directly.
  CliRun cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--profile", "ops"});
    return run_cli(args, env(), input);
  }
  // Requests that may change something: every one but a GET.
  std::vector<std::string> changes() const {
    // Gives one "METHOD target body" string per request, in recorded order, so a test can compare
    // method, query and body at once. The login POST is left out as well, since it opens a session
    // and does not moderate anything.
    std::vector<std::string> out;
    for (const auto& r : hs_.requests()) {
      if (r.method != "GET" && r.path != "/_matrix/client/v3/login") out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the daemon goes first, while its directory and the
  // homeserver it talks to still exist. Keep daemon_ declared last.
  FakeHomeserver hs_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(Moderation, ShowAndMembers) {
  const CliRun show = cli({"rooms", "show", "!r:example.org"});
  EXPECT_EQ(show.status, 0) << describe(show);
  EXPECT_EQ(show.out,
            "Room ID:       !r:example.org\n"
            "Name:          Lobby\n"
            "Topic:         Say hello\n"
            "Alias:         #lobby:example.org\n"
            "Creator:       @alice:example.org\n"
            "Members:       3 (2 local)\n"
            "Blocked:       no\n"
            "Public:        yes\n"
            "Federatable:   yes\n"
            "Join rules:    public\n"
            "Guest access:  -\n"
            "History:       shared\n"
            "Encryption:    -\n"
            "Version:       9\n"
            "State events:  14\n");
  const CliRun json_show = cli({"--json", "rooms", "show", "!r:example.org"});
  // In JSON the blocked state is a real boolean, where the table above prints "no".
  EXPECT_EQ(json::parse(json_show.out).at("blocked"), false);
  const CliRun members = cli({"rooms", "members", "!r:example.org"});
  EXPECT_EQ(members.out, "@alice:example.org\n@bob:example.org\n@carol:remote.test\n");
  EXPECT_EQ(json::parse(cli({"--json", "rooms", "members", "!r:example.org"}).out),
            json({"@alice:example.org", "@bob:example.org", "@carol:remote.test"}));
  // The service's refusal of a malformed id, before anything is sent.
  hs_.clear_requests();
  // "lobby" lacks the leading "!" and the server part. The request is refused with status 1, not
  // the 2 that usage errors give elsewhere in these tests.
  const CliRun bad = cli({"rooms", "show", "lobby"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: Invalid params: room_id must be a room id such as !abc:example.org\n");
  EXPECT_TRUE(hs_.requests().empty());
  // Outside admin mode the service says so.
  const CliRun plain = run_cli({"--profile", "example", "rooms", "show", "!r:example.org"}, env());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "error: Admin mode is off for profile 'example'\n");
}

TEST_F(Moderation, RoomListHasABlockedColumnInAdminModeOnly) {
  // Scripted with its query string, so the page size of 100 is part of what is tested. The second
  // room has no "public" key and a null topic, which must come out as "no" and "-".
  hs_.on_target("GET", kV1 + "/rooms?limit=100",
                Reply::json(200, {{"rooms",
                                   {{{"room_id", "!r:example.org"}, {"name", "Lobby"}, {"joined_members", 3},
                                     {"public", true}, {"topic", "Say hello"}},
                                    {{"room_id", "!b:example.org"}, {"name", "Bad"}, {"joined_members", 1},
                                     {"topic", nullptr}}}}}));
  hs_.on("GET", kV1 + "/rooms/%21b%3Aexample.org/block", Reply::json(200, {{"block", true}}));
  // Sorting by name puts Bad before Lobby, the reverse of the order in which the homeserver
  // returned them.
  const CliRun r = cli({"rooms", "list", "--sort", "name"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out,
            "ROOM ID         NAME   MEMBERS  PUBLIC  BLOCKED  TOPIC\n"
            "!b:example.org  Bad    1        no      yes      -\n"
            "!r:example.org  Lobby  3        yes     no       Say hello\n");
  // Without admin mode the list comes from the public room directory. The entry carries no
  // "public" key, yet the row must say "yes"; its missing topic prints as "-", and there is no
  // BLOCKED column.
  hs_.on("POST", "/_matrix/client/v3/publicRooms",
         Reply::json(200, {{"chunk", {{{"room_id", "!r:example.org"}, {"name", "Lobby"}, {"num_joined_members", 3}}}}}));
  const CliRun plain = run_cli({"--profile", "example", "rooms", "list"}, env());
  EXPECT_EQ(plain.out, "ROOM ID         NAME   MEMBERS  PUBLIC  TOPIC\n!r:example.org  Lobby  3        yes     -\n");
}

TEST_F(Moderation, BlockAndUnblockSayWhatTheHomeserverKnew) {
  // The 404 on the room itself, next to a working block endpoint, is what makes !new:example.org a
  // room the homeserver does not know yet.
  hs_.on("GET", kV1 + "/rooms/%21new%3Aexample.org", Reply::json(404, {{"errcode", "M_NOT_FOUND"}, {"error", "Room not found"}}));
  hs_.on("GET", kV1 + "/rooms/%21new%3Aexample.org/block", Reply::json(200, {{"block", false}}));
  hs_.on("PUT", kV1 + "/rooms/%21new%3Aexample.org/block", Reply::json(200, {{"block", true}}));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::size_t changes;
  };
  // The first case unblocks a room that is not blocked: a note on standard error, status 0 and no
  // request that changes anything. The second blocks an unknown room, which takes exactly one
  // change and has its own wording on standard output.
  const Case cases[] = {
      {{"rooms", "unblock", "!r:example.org"}, "",
       "note: !r:example.org is not blocked on profile 'ops'; nothing was changed\n", 0},
      {{"rooms", "block", "!new:example.org", "--yes"},
       "Blocked !new:example.org on profile 'ops' ahead of time: the homeserver does not know the room yet, and "
       "nobody can join it.\n",
       "", 1},
  };
  for (const auto& c : cases) {
    // Without this, the second case would also count requests left over from the first.
    hs_.clear_requests();
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(changes().size(), c.changes);
  }
  // Replaces the fixture's reply, so the room now reads as blocked and blocking it again must end
  // in a note.
  hs_.on("GET", kRoom + "/block", Reply::json(200, {{"block", true}}));
  const CliRun again = cli({"rooms", "block", "!r:example.org", "--yes"});
  EXPECT_EQ(again.err, "note: !r:example.org was already blocked on profile 'ops'; nothing was changed\n");
}

TEST_F(Moderation, DeleteFollowsTheStatusUntilItEnds) {
  hs_.on("DELETE", kV2 + "/rooms/%21r%3Aexample.org", Reply::json(200, {{"delete_id", "d1"}}));
  const json shutdown = {{"kicked_users", {"@alice:example.org", "@bob:example.org"}},
                         {"failed_to_kick_users", json::array()},
                         {"local_aliases", {"#lobby:example.org"}},
                         {"new_room_id", "!moved:example.org"}};
  // The once() replies are used up in order before the lasting on() reply takes over, so the
  // command sees shutting_down, purging, then complete. That is why exactly three status requests
  // are expected below.
  hs_.once("GET", kStatus, Reply::json(200, {{"status", "shutting_down"}, {"shutdown_room", shutdown}}));
  hs_.once("GET", kStatus, Reply::json(200, {{"status", "purging"}, {"shutdown_room", shutdown}}));
  hs_.on("GET", kStatus, Reply::json(200, {{"status", "complete"}, {"shutdown_room", shutdown}}));
  const CliRun r = cli({"rooms", "delete", "!r:example.org", "--block", "--new-room-user", "@mod:example.org",
                        "--message", "Moved", "--yes"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out,
            "Deleted !r:example.org on profile 'ops'.\n"
            "Removed:        @alice:example.org, @bob:example.org\n"
            "Not removed:    -\n"
            "Aliases moved:  #lobby:example.org\n"
            "New room:       !moved:example.org\n");
  EXPECT_EQ(r.err, "") << "no progress line on a pipe";
  // Pins the whole body, including values no option asked for: purge is true and force_purge false
  // by default. The keys are in alphabetical order because nlohmann::json sorts object keys.
  EXPECT_EQ(changes(), std::vector<std::string>{"DELETE " + kV2 +
                                                R"(/rooms/%21r%3Aexample.org {"block":true,"force_purge":false,"message":"Moved","new_room_user_id":"@mod:example.org","purge":true})"});
  EXPECT_EQ(hs_.requests("GET", kStatus).size(), 3u);

  // A failure ends with its error and status 1; --json still prints the last status.
  hs_.on("GET", kStatus, Reply::json(200, {{"status", "failed"}, {"error", "Room still has local users"}}));
  // The two once() replies are spent by now, so the first status poll already reads "failed".
  const CliRun failed = cli({"--json", "rooms", "delete", "!r:example.org", "--no-purge", "--yes"});
  EXPECT_EQ(failed.status, 1) << describe(failed);
  EXPECT_EQ(json::parse(failed.out).at("status"), "failed");
  EXPECT_EQ(failed.err, "error: deletion of !r:example.org failed: Room still has local users\n");

  // The status endpoint still answers "failed" here. Status 0 shows that --no-wait reports only
  // that the deletion started, not how it ended.
  const CliRun no_wait = cli({"rooms", "delete", "!r:example.org", "--no-wait", "--yes"});
  EXPECT_EQ(no_wait.status, 0) << describe(no_wait);
  EXPECT_EQ(no_wait.out, "Deletion of !r:example.org started on profile 'ops', delete id d1.\n");
}

TEST_F(Moderation, DestructiveCommandsAskFirstAndDryRunsChangeNothing) {
  hs_.on("GET", "/_matrix/client/v3/rooms/%21r%3Aexample.org/aliases", Reply::json(200, {{"aliases", {"#lobby:example.org"}}}));
  const std::vector<std::vector<std::string>> refused = {
      {"rooms", "delete", "!r:example.org"},
      {"rooms", "purge-history", "!r:example.org", "--before", "30d"},
  };
  for (const auto& args : refused) {
    // The "y" arrives through a pipe, not a terminal, and must not count as consent. Both commands
    // end with status 2.
    const CliRun r = cli(args, "y\n");
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_TRUE(has(r.err, "without confirmation: standard input is not a terminal (give --yes)")) << r.err;
  }
  // No --yes is needed, because a dry run has nothing to confirm.
  const CliRun dry = cli({"rooms", "delete", "!r:example.org", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << describe(dry);
  EXPECT_EQ(dry.out,
            "Would shut down room !r:example.org (Lobby), removing its 3 members (2 local), purge it from the "
            "database.\n"
            "Members:  3 (2 local)\n"
            "Aliases:  #lobby:example.org\n"
            "Blocked:  no\n"
            "Nothing was changed (dry run).\n");
  // The request log was not cleared in this test, so this covers the two refused commands as well
  // as the dry run.
  EXPECT_EQ(changes(), std::vector<std::string>{});

  // On a terminal the question comes, and then the progress line.
  hs_.on("DELETE", kV2 + "/rooms/%21r%3Aexample.org", Reply::json(200, {{"delete_id", "d1"}}));
  hs_.once("GET", kStatus, Reply::json(200, {{"status", "purging"}}));
  hs_.on("GET", kStatus, Reply::json(200, {{"status", "complete"}}));
  Env terminal_env = env();
  terminal_env["NO_COLOR"] = "1";
  // Each step pairs a text to wait for on the screen with the keys to send once it shows. "\r" is
  // what the Enter key sends; the second step sends nothing and only requires the progress line to
  // appear. The single "purging" reply scripted above is what gives that line something to show.
  const PtyRun asked = run_in_pty(
      {"--profile", "ops", "rooms", "delete", "!r:example.org"}, terminal_env,
      {{"Delete room !r:example.org on profile 'ops' (remove its members, purge it from the database)? [y/N] ", "y\r"},
       {"Deleting !r:example.org: purging, 0 s", ""}});
  EXPECT_TRUE(asked.all_steps) << asked.screen;
  EXPECT_EQ(asked.status, 0) << asked.screen;
  EXPECT_TRUE(has(asked.screen, "Deleted !r:example.org on profile 'ops'.")) << asked.screen;
}

TEST_F(Moderation, PurgeHistoryTakesATimeOrADurationOrAnEvent) {
  hs_.on("POST", kV1 + "/purge_history/%21r%3Aexample.org", Reply::json(200, {{"purge_id", "p1"}}));
  // Only the first purge sees "active" and has to poll again. The --no-wait run does not follow
  // its purge, and the last run finds "complete" straight away.
  hs_.once("GET", kV1 + "/purge_history_status/p1", Reply::json(200, {{"status", "active"}}));
  hs_.on("GET", kV1 + "/purge_history_status/p1", Reply::json(200, {{"status", "complete"}}));
  // The offset must be applied: 12:00 at +02:00 is 10:00 UTC, which is printed back and sent as
  // 1718013600000 milliseconds.
  const CliRun at = cli({"rooms", "purge-history", "!r:example.org", "--before", "2024-06-10T12:00:00+02:00", "--yes"});
  EXPECT_EQ(at.status, 0) << describe(at);
  EXPECT_EQ(at.out, "Purged the history of !r:example.org before 2024-06-10T10:00:00+00:00 on profile 'ops'.\n");
  // Taken just before the command runs, as the reference for "90d", which is counted back from the
  // time of the command.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const CliRun ago = cli({"--json", "rooms", "purge-history", "!r:example.org", "--before", "90d", "--delete-local",
                          "--no-wait", "--yes"});
  EXPECT_EQ(ago.out, "{\"purge_id\":\"p1\"}\n");
  const CliRun event = cli({"rooms", "purge-history", "!r:example.org", "--before-event", "$e1", "--yes"});
  EXPECT_EQ(event.status, 0) << describe(event);
  const auto sent = hs_.requests("POST", kV1 + "/purge_history/%21r%3Aexample.org");
  // Fatal on purpose: the checks below index the three requests, which stand in the order the
  // commands ran.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, R"({"delete_local_events":false,"purge_up_to_ts":1718013600000})");
  // 90 days are 7,776,000,000 ms, more than 32 bits can hold, hence the LL.
  const std::int64_t ninety_days = 90LL * 86'400'000;
  EXPECT_TRUE(sent[1].json()["delete_local_events"].get<bool>());
  // The command reads its own clock slightly later than now_ms was taken, so the timestamps cannot
  // be equal; two minutes of difference are allowed.
  EXPECT_NEAR(static_cast<double>(sent[1].json()["purge_up_to_ts"].get<std::int64_t>()),
              static_cast<double>(now_ms - ninety_days), 120'000.0);
  EXPECT_EQ(sent[2].body, R"({"delete_local_events":false,"purge_up_to_event_id":"$e1"})");

  // Usage errors: nothing is sent.
  hs_.clear_requests();
  // In order: no limit given, both kinds of limit at once, text that is no time, a month 13, and a
  // time in the future. Each has --yes, so the status 2 cannot come from a missing confirmation.
  const std::vector<std::vector<std::string>> wrong = {
      {"rooms", "purge-history", "!r:example.org", "--yes"},
      {"rooms", "purge-history", "!r:example.org", "--before", "1d", "--before-event", "$e", "--yes"},
      {"rooms", "purge-history", "!r:example.org", "--before", "yesterday", "--yes"},
      {"rooms", "purge-history", "!r:example.org", "--before", "2024-13-01T00:00:00Z", "--yes"},
      {"rooms", "purge-history", "!r:example.org", "--before", "2999-01-01T00:00:00Z", "--yes"},
  };
  for (const auto& args : wrong) {
    const CliRun r = cli(args);
    EXPECT_EQ(r.status, 2) << describe(r);
  }
  EXPECT_TRUE(hs_.requests().empty());
}

TEST_F(Moderation, ReportsListAndShow) {
  const json report = {{"id", 7}, {"received_ts", 1718000000000}, {"room_id", "!r:example.org"}, {"name", "Lobby"},
                       {"event_id", "$e1"}, {"user_id", "@bob:example.org"}, {"sender", "@spam:remote.test"},
                       {"reason", "spam"}, {"score", -100}};
  // With no options the list asks for 50 reports from offset 0. One report plus next_token 1 and a
  // total of 2 lead to the note about the next page, which goes to standard error and leaves the
  // table clean for scripts.
  hs_.on_target("GET", kV1 + "/event_reports?from=0&limit=50&dir=b",
                Reply::json(200, {{"event_reports", {report}}, {"next_token", 1}, {"total", 2}}));
  const CliRun list = cli({"reports", "list"});
  EXPECT_EQ(list.status, 0) << describe(list);
  EXPECT_EQ(list.out,
            "ID  RECEIVED                   ROOM                    SENDER             REPORTER          SCORE  REASON\n"
            "7   2024-06-10T06:13:20+00:00  Lobby (!r:example.org)  @spam:remote.test  @bob:example.org  -100   spam\n");
  EXPECT_EQ(list.err, "note: 2 reports in all; the next page: --from 1\n");
  hs_.on_target("GET", kV1 + "/event_reports?from=1&limit=5&dir=b&room_id=%21r%3Aexample.org",
                Reply::json(200, {{"event_reports", json::array()}, {"total", 2}}));
  const CliRun page = cli({"reports", "list", "--from", "1", "--limit", "5", "--room", "!r:example.org"});
  EXPECT_EQ(page.status, 0) << describe(page);
  // The total is still 2, but this reply has no next_token, so no note about a further page may
  // appear.
  EXPECT_EQ(page.err, "");

  json detailed = report;
  // The event was sent ten seconds before the report was received, so Sent and Received must
  // differ in the output. The line break in the body has to be printed as a space, which keeps the
  // field on one line.
  detailed["event_json"] = {{"type", "m.room.message"}, {"sender", "@spam:remote.test"},
                            {"origin_server_ts", 1717999990000}, {"content", {{"msgtype", "m.text"}, {"body", "buy\nnow"}}}};
  hs_.on("GET", kV1 + "/event_reports/7", Reply::json(200, detailed));
  const CliRun show = run_cli({"--profile", "ops", "reports", "show", "7"}, [&] {
    Env e = env();
    // POSIX TZ strings count westward, so "JST-9" is nine hours east of UTC: 06:13:20 UTC becomes
    // 15:13:20+09:00. The list above showed the same instant in UTC.
    e["TZ"] = "JST-9";
    return e;
  }());
  EXPECT_EQ(show.status, 0) << describe(show);
  EXPECT_EQ(show.out,
            "Report:    7\n"
            "Received:  2024-06-10T15:13:20+09:00\n"
            "Room:      Lobby (!r:example.org)\n"
            "Reporter:  @bob:example.org\n"
            "Reason:    spam\n"
            "Score:     -100\n"
            "Event:     $e1\n"
            "Sender:    @spam:remote.test\n"
            "Type:      m.room.message\n"
            "Sent:      2024-06-10T15:13:10+09:00\n"
            "Body:      buy now\n");
}

TEST_F(Moderation, NoticeFromTheCommandLineOrStandardInput) {
  // Answers requests that have no script of their own, so the notice gets its event id without the
  // test naming the endpoint.
  hs_.set_default(Reply::json(200, {{"event_id", "$n1"}}));
  // "-" takes the message from standard input. The final newline is dropped and the inner one
  // kept, as the body checked below shows.
  const CliRun r = cli({"notice", "@alice:example.org", "-"}, "Maintenance\ntonight\n");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "Notice sent to @alice:example.org on profile 'ops', event $n1.\n");
  const auto sent = changes();
  ASSERT_EQ(sent.size(), 1u);
  // In this raw string \n is a backslash and an "n", the JSON escape as it travels in the request
  // body.
  EXPECT_TRUE(has(sent[0], R"({"content":{"body":"Maintenance\ntonight","msgtype":"m.text"},"user_id":"@alice:example.org"})"))
      << sent[0];
  EXPECT_EQ(cli({"--json", "notice", "@alice:example.org", "Hi"}).out, "{\"event_id\":\"$n1\"}\n");
  // Makes the last check cover just the two runs that follow: the profile outside admin mode and
  // the empty message, which is a usage error with status 2.
  hs_.clear_requests();
  const CliRun plain = run_cli({"--profile", "example", "notice", "@alice:example.org", "Hi"}, env());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "note: profile 'example' is not in admin mode; nothing was changed on the homeserver\n");
  EXPECT_EQ(cli({"notice", "@alice:example.org", "-"}, "").status, 2);
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace roomwell::clitest
