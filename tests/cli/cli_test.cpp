// tavro-roomwell as an operator meets it: the real binary against the real daemon, whose
// profiles point at a scripted homeserver playing example.org. Scripts' view through pipes;
// prompts, colour and the terminal's width through a pseudo-terminal.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_runner.hpp"
#include "daemon.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::clitest {
namespace {

namespace fs = std::filesystem;
using blackbox::Daemon;
using blackbox::TempDir;
using fakes::FakeHomeserver;
using fakes::RecordedRequest;
using fakes::Reply;
using json = nlohmann::json;

const std::string kClient = "/_matrix/client/v3";
const std::string kLobby = kClient + "/rooms/%21lobby%3Aexample.org";
const std::string kOps = kClient + "/rooms/%21ops%3Aexample.org";
constexpr const char* kEventId = "$sent-event-1";

json message_event(const char* id, const char* sender, const char* body, std::int64_t ts) {
  return {{"type", "m.room.message"},
          {"event_id", id},
          {"sender", sender},
          {"origin_server_ts", ts},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// Scripts the replies that the pinned outputs below are derived from, so a change here moves
// expected tables, JSON and counts in several suites. The replies do not depend on earlier
// actions: deactivating the same account or blocking the same room again gets the same answer,
// which lets tests repeat an action.
void script_example_org(FakeHomeserver& hs) {
  hs.on("GET", "/_matrix/federation/v1/version", Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.67.0"}}}}));
  hs.on("POST", kClient + "/login",
        Reply::json(200, {{"access_token", "syt_admin"}, {"user_id", "@roomwell:example.org"}, {"device_id", "D"}}));
  hs.on("POST", kClient + "/user_directory/search",
        Reply::json(200, {{"limited", false},
                          {"results", json::array({{{"user_id", "@alice:example.org"}, {"display_name", "Alice Liddell"}},
                                                   {{"user_id", "@bob:example.org"}}})}}));
  // Registration follows Matrix user-interactive authentication: a post without auth gets 401 with
  // a session and the offered flows, and a post with auth gets the outcome. A client that starts
  // without auth leaves two recorded posts, of which registrations_of keeps the second.
  hs.on("POST", kClient + "/register", [](const RecordedRequest& r) {
    const json body = r.json();
    const std::string username = body.is_object() ? body.value("username", "") : "";
    if (!body.is_object() || !body.contains("auth")) {
      return Reply::json(401, {{"session", "s1"},
                               {"flows", json::array({{{"stages", {"m.login.registration_token"}}}})},
                               {"params", json::object()}});
    }
    if (username == "alice") return Reply::json(400, {{"errcode", "M_USER_IN_USE"}, {"error", "User ID already taken."}});
    // The refusal carries ESC, BEL, a line break and the C1 control U+009B (bytes C2 9B). The
    // matching error case expects a replacement character for each control and a space for the
    // line break.
    if (username == "mallory") {
      return Reply::json(400, {{"errcode", "M_INVALID_USERNAME"}, {"error", "Bad name\x1b[2J\x1b]0;pwned\x07\nnext\xc2\x9b"}});
    }
    return Reply::json(200, {{"user_id", "@" + username + ":example.org"}, {"access_token", "t"}, {"device_id", "N"}});
  });
  // A public lobby, a public room whose name tries to steer the terminal, and a joined private room.
  hs.on("POST", kClient + "/publicRooms",
        Reply::json(200, {{"chunk", json::array({{{"room_id", "!lobby:example.org"},
                                                  {"name", "Lobby"},
                                                  {"topic", "Say hello to everyone who joins the homeserver today"},
                                                  {"num_joined_members", 12},
                                                  {"world_readable", true}},
                                                 {{"room_id", "!evil:example.org"},
                                                  {"name", "Evil\x1b[2J\nName"},
                                                  {"num_joined_members", 3},
                                                  {"world_readable", false}}})},
                          {"total_room_count_estimate", 2}}));
  // The lobby is both public and joined, yet the room tables show it once. The ops room is in this
  // list alone and takes its name from the state reply and its member count, 2, from the members
  // reply; it has no topic event, so its topic shows as a hyphen.
  hs.on("GET", kClient + "/joined_rooms", Reply::json(200, {{"joined_rooms", {"!lobby:example.org", "!ops:example.org"}}}));
  hs.on("GET", kOps + "/state",
        Reply::json(200, json::array({{{"type", "m.room.name"}, {"state_key", ""}, {"content", {{"name", "Operators"}}}}})));
  hs.on("GET", kOps + "/members",
        Reply::json(200, {{"chunk", json::array({{{"type", "m.room.member"}, {"state_key", "@roomwell:example.org"}},
                                                 {{"type", "m.room.member"}, {"state_key", "@alice:example.org"}}})}}));
  // Newest first, as a backward page of history comes: $m2 is 60 seconds later than $m1. The table
  // turns the order round while --json keeps it.
  hs.on("GET", kLobby + "/messages",
        Reply::json(200, {{"chunk", json::array({message_event("$m2", "@bob:example.org", "Hi Alice!", 1718000060000),
                                                 message_event("$m1", "@alice:example.org", "Hello,\neveryone", 1718000000000)})},
                          {"start", "t1"},
                          {"end", "t0"}}));
  // Whose account the profile is: delete_user's lock-out guard asks before a deactivation.
  hs.on("GET", kClient + "/account/whoami", Reply::json(200, {{"user_id", "@roomwell:example.org"}}));
  // Sends (their path ends in a transaction id) and admin actions take the fallback.
  hs.set_default(Reply::json(200, {{"event_id", kEventId}}));
}

// Text of one profile file. token adds the registration token, and admin the setting that puts the
// profile in admin mode. The password's start, hunter2, is what the profile listing test searches
// for in the output.
std::string profile_text(const std::string& url, bool admin, bool token) {
  std::string text = "server_url = \"" + url + "\"\nusername = \"roomwell\"\npassword = \"hunter2-profile\"\n";
  if (token) text += "registration_token = \"reg-token\"\n";
  if (admin) text += "admin_api = \"synapse\"\n";
  return text;
}

// The daemon with its scripted homeserver, shared by the tests of a suite.
struct Service {
  // Members are destroyed from the last to the first, so the daemon goes before the directory it
  // works in and the homeserver it talks to. Keep daemon below both.
  FakeHomeserver hs;
  TempDir dir;
  std::unique_ptr<Daemon> daemon;
  // A loopback port with nothing behind it: connections are refused, so the staging profile's
  // login fails and the daemon has to report a failed session.
  std::string staging_url = "http://127.0.0.1:" + std::to_string(blackbox::closed_loopback_port());
  bool listening = false;

  // Replies and profiles are in place before the daemon starts, so its first login meets them
  // complete. Profile names sort as example, ops, staging, which keeps example the default with or
  // without ops. A daemon that does not come up leaves listening false for SetUp to report, as a
  // constructor cannot use the ASSERT macros.
  explicit Service(bool with_admin_profile) {
    script_example_org(hs);
    const fs::path home = dir.path() / "home";
    blackbox::write_profile(home, "example", profile_text(hs.url(), false, true));
    blackbox::write_profile(home, "staging", profile_text(staging_url, false, false));
    if (with_admin_profile) blackbox::write_profile(home, "ops", profile_text(hs.url(), true, false));
    daemon = std::make_unique<Daemon>(dir.path());
    listening = daemon->wait_listening();
  }

  // What a user's shell would give: HOME, a fixed time zone and nothing that changes output.
  Env env(Env extra = {}) const {
    Env e = {{"HOME", daemon->home().string()}, {"TZ", "UTC"}, {"TERM", "xterm"}};
    // Assignment replaces an entry that is already there, so a TZ of JST-9 wins over UTC; insert
    // would keep the old value. An empty value still defines the variable, which the NO_COLOR test
    // relies on.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::string socket() const { return daemon->socket_path().string(); }

  // Output with the two homeserver URLs as fixed text of the same length (ephemeral ports have
  // five digits), so that tables keep their alignment.
  std::string normalised(std::string text) const {
    replace_all(text, hs.url(), "http://127.0.0.1:PPPPP");
    replace_all(text, staging_url, "http://127.0.0.1:DDDDD");
    return text;
  }
  static void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again. from
    // must not be empty: an empty needle is found at each position and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
};

// Base of the suites that share one daemon per suite. The pointer is one static for all derived
// suites, which works because GoogleTest runs a suite's tests together and tears the suite down
// before the next one's set-up. Within a suite state carries over from test to test: recorded
// requests, configuration, audit records. Tests that count requests therefore clear them first or
// compare counts before and after.
class ServiceSuite : public ::testing::Test {
 protected:
  static void start(bool with_admin_profile) { service_ = std::make_unique<Service>(with_admin_profile); }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    // A failed ASSERT in SetUp skips the test's body, so a daemon that did not start is reported
    // once with its own output. The inner condition keeps the message from reading a null
    // service_.
    ASSERT_TRUE(service_ && service_->listening) << (service_ ? service_->daemon->out() + service_->daemon->err() : "");
  }
  static Service& svc() { return *service_; }
  // No --socket is passed: the binary finds this suite's daemon through HOME, which exercises the
  // default path too.
  static CliRun cli(const std::vector<std::string>& args, Env extra = {}, const std::string& input = "") {
    return run_cli(args, service_->env(std::move(extra)), input);
  }

 private:
  static inline std::unique_ptr<Service> service_;
};

bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

std::string describe(const CliRun& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

// ---------------------------------------------------------------------------------------------
// Tables for people, pinned for the fixture (a pipe: no colour, no width limit)

struct TableCase {
  // Also the last part of the test's name, as in Cli/Tables.Pinned/users, so it has to be unique
  // in the array and made of letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  const char* out;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class Tables : public ServiceSuite, public ::testing::WithParamInterface<TableCase> {
 protected:
  static void SetUpTestSuite() { start(false); }
};

TEST_P(Tables, Pinned) {
  const auto& c = GetParam();
  const CliRun r = cli(c.args);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(svc().normalised(r.out), c.out) << describe(r);
  EXPECT_EQ(r.err, "");
}

// A column is as wide as its widest cell plus two spaces, measured in characters and not bytes:
// the filtered Evil name takes 13 columns in 15 bytes, so Lobby is followed by 10 spaces. Absent
// values show as a hyphen. Filters ignore case and look at more than names: LIDDELL finds Alice
// Liddell, example matches each room id and HELLO the lobby's topic. Sorting by members runs from
// 12 down to 2.
const TableCase kTableCases[] = {
    {"profiles", {"profiles"},
     "NAME     SERVER                  USER      ADMIN MODE  REGISTRATION TOKEN\n"
     "example  http://127.0.0.1:PPPPP  roomwell  no          yes\n"
     "staging  http://127.0.0.1:DDDDD  roomwell  no          no\n"},
    {"status_default_profile", {"status"},
     "PROFILE  HEALTHY  SESSION  SERVER   VERSION  USERS  ROOMS\n"
     "example  yes      active   Synapse  1.67.0   2      2\n"},
    {"status_all", {"status", "--all"},
     "PROFILE  HEALTHY  SESSION  SERVER   VERSION  USERS  ROOMS\n"
     "example  yes      active   Synapse  1.67.0   2      2\n"
     "staging  no       failed   -        -        -      -\n"},
    {"status_other_profile_option_after_command", {"status", "--profile", "staging"},
     "PROFILE  HEALTHY  SESSION  SERVER  VERSION  USERS  ROOMS\n"
     "staging  no       failed   -       -        -      -\n"},
    {"users", {"users", "list"},
     "USER ID             DISPLAY NAME   ADMIN  DEACTIVATED\n"
     "@alice:example.org  Alice Liddell  no     no\n"
     "@bob:example.org    -              no     no\n"},
    {"users_filter_any_case", {"users", "list", "--filter", "LIDDELL"},
     "USER ID             DISPLAY NAME   ADMIN  DEACTIVATED\n"
     "@alice:example.org  Alice Liddell  no     no\n"},
    {"users_filter_nothing", {"users", "list", "--filter", "zed"}, "USER ID  DISPLAY NAME  ADMIN  DEACTIVATED\n"},
    {"rooms_sorted_by_name_control_characters_replaced", {"rooms", "list", "--sort", "name"},
     "ROOM ID             NAME           MEMBERS  PUBLIC  TOPIC\n"
     "!evil:example.org   Evil\xEF\xBF\xBD[2J Name  3        yes     -\n"
     "!lobby:example.org  Lobby          12       yes     Say hello to everyone who joins the homeserver today\n"
     "!ops:example.org    Operators      2        no      -\n"},
    {"rooms_by_members", {"rooms", "list", "--sort", "members", "--filter", "example"},
     "ROOM ID             NAME           MEMBERS  PUBLIC  TOPIC\n"
     "!lobby:example.org  Lobby          12       yes     Say hello to everyone who joins the homeserver today\n"
     "!evil:example.org   Evil\xEF\xBF\xBD[2J Name  3        yes     -\n"
     "!ops:example.org    Operators      2        no      -\n"},
    {"rooms_filter_topic", {"rooms", "list", "--filter", "HELLO"},
     "ROOM ID             NAME   MEMBERS  PUBLIC  TOPIC\n"
     "!lobby:example.org  Lobby  12       yes     Say hello to everyone who joins the homeserver today\n"},
    {"messages_oldest_first_local_time", {"messages", "!lobby:example.org"},
     "TIME                       SENDER              MESSAGE\n"
     "2024-06-10T06:13:20+00:00  @alice:example.org  Hello, everyone\n"
     "2024-06-10T06:14:20+00:00  @bob:example.org    Hi Alice!\n"},
    {"send", {"send", "!lobby:example.org", "Maintenance at 18:00"}, "$sent-event-1\n"},
    {"call_pretty", {"call", "list_profiles"}, "[\n  \"example\",\n  \"staging\"\n]\n"},
};

INSTANTIATE_TEST_SUITE_P(Cli, Tables, ::testing::ValuesIn(kTableCases), [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// --json: one document, the method's result

struct JsonCase {
  const char* name;
  std::vector<std::string> args;
  // Returns void, which the ASSERT macros require of the function they stand in. A failed ASSERT
  // leaves the check alone, not the test, so the call to it comes last.
  std::function<void(const json&)> check;
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class Json : public ServiceSuite, public ::testing::WithParamInterface<JsonCase> {
 protected:
  static void SetUpTestSuite() { start(false); }
};

TEST_P(Json, OneDocument) {
  const auto& c = GetParam();
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const CliRun r = cli(args);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  // One line, one JSON document.
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  // The first line break is also the last character, so there is exactly one line. The ASSERT
  // above rules out empty output, for which size() - 1 would wrap round.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  const json doc = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  c.check(doc);
}

const JsonCase kJsonCases[] = {
    {"profiles", {"profiles"},
     [](const json& d) {
       // The size is asserted before indexing: on a const json an index past the end or a missing
       // key is undefined behaviour, not an exception. Reading admin_api as null therefore also
       // needs the key to be present.
       ASSERT_EQ(d.size(), 2u);
       EXPECT_EQ(d[0]["name"], "example");
       EXPECT_EQ(d[0]["admin_api"], nullptr);
       EXPECT_EQ(d[0]["has_registration_token"], true);
       EXPECT_EQ(d[1]["name"], "staging");
       EXPECT_FALSE(has(d.dump(), "hunter2")) << "a profile's password reached the output";
     }},
    {"status", {"status"},
     [](const json& d) {
       EXPECT_EQ(d["profile"], "example");
       EXPECT_EQ(d["health"]["healthy"], true);
       EXPECT_EQ(d["stats"]["total_users"], 2);
     }},
    {"status_all", {"status", "--all"},
     [](const json& d) {
       ASSERT_TRUE(d.is_array());
       ASSERT_EQ(d.size(), 2u);
       EXPECT_EQ(d[1]["profile"], "staging");
       EXPECT_EQ(d[1]["health"]["server_reachable"], false);
       // An unreachable homeserver gives null statistics, while the entry itself stays in the
       // list, so the array keeps one element per profile.
       EXPECT_EQ(d[1]["stats"], nullptr);
     }},
    {"users_filtered", {"users", "list", "--filter", "bob"},
     [](const json& d) {
       EXPECT_EQ(d, json::parse(R"([{"deactivated":false,"displayname":null,"is_admin":false,"user_id":"@bob:example.org"}])"));
     }},
    {"rooms_raw_name_kept", {"rooms", "list", "--filter", "evil"},
     [](const json& d) {
       ASSERT_EQ(d.size(), 1u);
       EXPECT_EQ(d[0]["name"], "Evil\x1b[2J\nName");  // JSON escapes it; the table replaces it
     }},
    {"messages_newest_first_as_the_service_gives", {"messages", "!lobby:example.org", "--limit", "2"},
     [](const json& d) {
       ASSERT_EQ(d.size(), 2u);
       EXPECT_EQ(d[0]["event_id"], "$m2");
       EXPECT_EQ(d[1]["timestamp"], 1718000000000);
     }},
    {"send", {"send", "!lobby:example.org", "hi"}, [](const json& d) { EXPECT_EQ(d, kEventId); }},
    {"config", {"config", "get"}, [](const json& d) { EXPECT_EQ(d["ui_port"], 3790); }},
    {"call_with_params", {"call", "health", R"({"profile":"staging"})"},
     [](const json& d) { EXPECT_EQ(d["profile"], "staging"); }},
};

INSTANTIATE_TEST_SUITE_P(Cli, Json, ::testing::ValuesIn(kJsonCases), [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Errors and exit statuses

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  // 1 means the request was understood but refused, failed or cancelled; 2 means the program
  // itself rejected the command line or its input; 3, which the Unreachable tests cover, means no
  // usable answer from the service.
  int status;
  std::string err;  // exact, or the start of it when `prefix`
  bool prefix = false;
  std::string input = "";
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Errors : public ServiceSuite, public ::testing::WithParamInterface<ErrorCase> {
 protected:
  static void SetUpTestSuite() { start(false); }
};

TEST_P(Errors, StatusAndMessage) {
  const auto& c = GetParam();
  const CliRun r = cli(c.args, {}, c.input);
  EXPECT_EQ(r.status, c.status) << describe(r);
  if (c.prefix) {
    EXPECT_TRUE(r.err.starts_with(c.err)) << describe(r);
  } else {
    EXPECT_EQ(r.err, c.err) << describe(r);
  }
  EXPECT_EQ(r.out, "");
}

// Some cases pin which check comes first. Deactivating with an unknown profile gives status 1 for
// the profile, not the status 2 that a missing terminal would give, so the profile is looked up
// before the question. A lone line break as password is an empty password, while end of file at
// once is no password at all. A message of one line break loses it and is empty. 70000 bytes
// exceed the limit of 65536, so that message is refused and not cut.
const ErrorCase kErrorCases[] = {
    {"profile_not_found", {"--profile", "nope", "users", "list"}, 1, "error: Profile not found: nope\n"},
    {"profile_not_found_before_asking", {"--profile", "nope", "users", "deactivate", "@a:example.org"}, 1,
     "error: Profile not found: nope\n"},
    {"rpc_error", {"call", "no_such_method"}, 1, "error: Method not found: no_such_method\n"},
    {"homeserver_refusal", {"users", "create", "alice", "--password-stdin"}, 1,
     "error: Matrix API error: User ID already taken.\n", false, "pw\n"},
    // A homeserver's error text is filtered as table cells are: no escape reaches the terminal.
    {"homeserver_refusal_with_escapes", {"users", "create", "mallory", "--password-stdin"}, 1,
     "error: Matrix API error: Bad name\xEF\xBF\xBD[2J\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD next\xEF\xBF\xBD\n", false, "pw-of-mallory\n"},
    {"unknown_option", {"users", "list", "--bogus"}, 2,
     "error: The following argument was not expected: --bogus\nRun 'tavro-roomwell users list --help' for more information.\n"},
    {"unknown_command", {"user"}, 2,
     "error: The following argument was not expected: user\nRun 'tavro-roomwell --help' for more information.\n"},
    {"missing_command", {}, 2, "error: A subcommand is required\nRun 'tavro-roomwell --help' for more information.\n"},
    {"missing_argument", {"rooms", "block"}, 2,
     "error: ROOM_ID is required\nRun 'tavro-roomwell rooms block --help' for more information.\n"},
    {"bad_sort", {"rooms", "list", "--sort", "size"}, 2, "error: --sort: size not in {name,members}\n", true},
    {"limit_out_of_range", {"messages", "!lobby:example.org", "--limit", "0"}, 2, "error: --limit: Value 0 not in range", true},
    {"port_out_of_range", {"config", "set", "--ui-port", "65536"}, 2, "error: --ui-port: Value 65536 not in range", true},
    {"config_set_nothing", {"config", "set"}, 2, "error: nothing to change: give --ui-port or --socket-path\n"},
    {"call_bad_json", {"call", "health", "{\"profile\":"}, 2, "error: PARAMS_JSON is not valid JSON: parse error at line 1", true},
    {"call_params_not_structured", {"call", "health", "42"}, 2, "error: PARAMS_JSON must be a JSON object or array\n"},
    {"send_empty_stdin", {"send", "!lobby:example.org", "-"}, 2, "error: the message is empty\n", false, "\n"},
    {"send_too_long", {"send", "!lobby:example.org", "-"}, 2,
     "error: the message on standard input is longer than 65536 bytes\n", false, std::string(70000, 'x')},
    {"all_and_profile", {"status", "--all", "--profile", "example"}, 2, "error: --all and --profile exclude each other\n"},
    {"password_without_terminal", {"users", "create", "carol"}, 2,
     "error: no terminal to ask for the password: give it on standard input with --password-stdin\n"},
    {"password_stdin_empty", {"users", "create", "carol", "--password-stdin"}, 2,
     "error: the password on standard input is empty\n", false, "\n"},
    {"password_stdin_missing", {"users", "create", "carol", "--password-stdin"}, 2, "error: no password on standard input\n"},
    // Not sent, and never replaced: the text could be a password.
    {"argument_not_utf8", {"users", "create", "\xff", "--password-stdin"}, 2, "error: an argument is not valid UTF-8\n",
     false, "pw\n"},
};

INSTANTIATE_TEST_SUITE_P(Cli, Errors, ::testing::ValuesIn(kErrorCases), [](const auto& p) { return std::string(p.param.name); });

// A socket path where nothing answers, in each of the ways it happens.
TEST(Unreachable, SocketPathsThatDoNotAnswer) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.sock";
  const fs::path regular = dir.path() / "file.sock";
  blackbox::write_file(regular, "x");
  // A socket that is bound but never listens refuses connections.
  const fs::path deaf = dir.path() / "deaf.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed structure and the size less one leave a terminating null in sun_path. The field is
  // short, 108 bytes on Linux, so the temporary directory's path has to be short as well.
  std::strncpy(addr.sun_path, deaf.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // On Linux connecting to a regular file is refused just like connecting to a socket nobody
  // listens on, so the differing texts show that the client tells the two apart by more than the
  // connect error.
  const struct {
    fs::path socket;
    const char* reason;
  } cases[] = {{missing, "No such file or directory"}, {regular, "not a socket"}, {deaf, "Connection refused"}};
  for (const auto& c : cases) {
    const CliRun r = run_cli({"--socket", c.socket.string(), "profiles"}, {{"HOME", dir.path().string()}});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err, "error: cannot reach the service at " + c.socket.string() + ": " + c.reason +
                         " (is tavro_roomwell_server running?)\n");
    EXPECT_EQ(r.out, "");
  }
  ::close(fd);

  // The path the service itself would use: TAVRO_SOCKET_DIR first, then HOME; without either
  // there is no path to try.
  const CliRun from_dir = run_cli({"profiles"}, {{"HOME", "/nonexistent"}, {"TAVRO_SOCKET_DIR", dir.path().string()}});
  // HOME points nowhere here, so the path in the message can only come from TAVRO_SOCKET_DIR, with
  // tavro_roomwell/rpc.sock added to it.
  EXPECT_EQ(from_dir.status, 3);
  EXPECT_TRUE(from_dir.err.starts_with("error: cannot reach the service at " + dir.path().string() +
                                       "/tavro_roomwell/rpc.sock: No such file or directory"))
      << from_dir.err;
  const CliRun no_home = run_cli({"profiles"}, {});
  EXPECT_EQ(no_home.status, 3);
  EXPECT_EQ(no_home.err,
            "error: cannot reach the service: HOME: environment variable not found (set HOME or TAVRO_SOCKET_DIR, or "
            "give --socket)\n");
}

// A socket whose listener reads one request and writes `answer` as it is, then closes.
class CannedService {
 public:
  // The socket listens before the thread starts and before the constructor returns, so a client
  // may connect at once: the backlog keeps it until serve accepts.
  CannedService(const fs::path& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = listening_socket(path);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedService() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes an accept that still waits, in case no client came; without it the join
    // would hang. The descriptor is closed after the join, so serve cannot meet a number that was
    // given to another file.
    thread_.join();
    ::close(fd_);
  }

  // Static and public because the timeout test needs a socket that listens and never accepts. The
  // caller owns the descriptor. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  static int listening_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }

 private:
  void serve() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    // The whole request first, so that closing never cuts the client's write short.
    std::string request;
    char buffer[4096];
    for (;;) {
      // The request is whole once the header's end, its 4 bytes and the announced body have
      // arrived: an end at 150 and a length of 60 need 214 bytes. Content-Length with its colon
      // and space is 16 characters, and stoul stops at the line's end. Both searches start over
      // after each read, as a marker may be split between two reads.
      const auto end = request.find("\r\n\r\n");
      const auto length = request.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos &&
          request.size() >= end + 4 + std::stoul(request.substr(length + 16))) {
        break;
      }
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    (void)!::write(conn, answer_.data(), answer_.size());
    ::close(conn);
  }

  std::string answer_;
  int fd_ = -1;
  std::thread thread_;
};

// A service that answers, but not usefully: each way is reported, with exit status 3.
TEST(Unreachable, AnswersThatAreNoUse) {
  // Each answer breaks off or goes wrong in its own way. cut_short promises 50 bytes and brings
  // 10. In not_json the length of 5 fits the body, and in no_result 24 characters and 3 spaces
  // make the announced 27, so neither is taken for a cut answer: one lacks JSON, the other a
  // result or error.
  const struct {
    const char* name;
    std::string answer;
    std::string reason;  // the start of the reason
  } cases[] = {
      {"closed", "", "the connection closed before a whole answer came"},
      {"cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"jsonrpc\"", "the connection closed before a whole answer came"},
      {"not_http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "the answer is not HTTP ("},
      {"status", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "unexpected answer: HTTP status 503"},
      {"not_json", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnope!", "the answer is not a JSON-RPC response"},
      {"no_result", "HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1}   ",
       "the answer is not a JSON-RPC response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "rpc.sock";
    // Declared after dir and inside the loop: its destructor joins the thread before the directory
    // is removed, and the next case starts with a fresh socket.
    CannedService service(path, c.answer);
    const CliRun r = run_cli({"--socket", path.string(), "profiles"}, {{"HOME", dir.path().string()}});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_TRUE(r.err.starts_with("error: cannot reach the service at " + path.string() + ": " + c.reason)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A service that takes the connection and never answers costs --timeout, then says so.
TEST(Unreachable, NoAnswerWithinTheTimeout) {
  TempDir dir;
  const fs::path path = dir.path() / "rpc.sock";
  const int fd = CannedService::listening_socket(path);  // never accepts: the backlog holds the client
  // The kernel completes the connection from the backlog, so connecting succeeds and the wait is
  // for the answer. run_cli's own limit is 60 seconds: a client that ignored --timeout would come
  // back with status -1000 instead of 3.
  const CliRun r = run_cli({"--socket", path.string(), "--timeout", "1", "profiles"}, {{"HOME", dir.path().string()}});
  ::close(fd);
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_EQ(r.err, "error: cannot reach the service at " + path.string() +
                       ": no answer within 1 s (is tavro_roomwell_server running?)\n");
}

// ---------------------------------------------------------------------------------------------
// Why a call had no token, or a list came back empty: the cause, not just the symptom

class Sessions : public ServiceSuite {
 protected:
  static void SetUpTestSuite() { start(false); }
};

// staging's homeserver was down at its login: each command that needs a token says so and why.
TEST_F(Sessions, NoTokenSaysWhichLoginFailedAndWhy) {
  // The age in seconds and the system's text for the failure vary, so they are patterns; the URL
  // appears as normalised leaves it. regex_match has to cover the whole output, so one more line
  // on standard error would fail.
  const std::regex cause("error: No access token set: the last login to http://127\\.0\\.0\\.1:DDDDD failed "
                         "[0-9]+ s ago: Connection failed: [^\\n]+\n");
  const std::vector<std::vector<std::string>> commands = {
      {"users", "list"}, {"messages", "!lobby:example.org"}, {"send", "!lobby:example.org", "hi"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> full = {"--profile", "staging"};
    full.insert(full.end(), args.begin(), args.end());
    const CliRun r = cli(full);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(std::regex_match(svc().normalised(r.err), cause)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The wire keeps the service's own text.
  const CliRun raw = cli({"--json", "call", "describe_profiles"});
  // Profiles come in name order, so index 1 is staging. at() throws when the entry is missing,
  // which fails the test with a message rather than reading past the end.
  const json staging = json::parse(raw.out).at(1);
  EXPECT_EQ(staging["session"]["state"], "failed");
  EXPECT_TRUE(staging["session"]["error"].get<std::string>().starts_with("Connection failed: ")) << staging;

  // An empty room list is no longer the same as an empty server.
  const CliRun rooms = cli({"--profile", "staging", "rooms", "list"});
  // A list that could not be fetched still ends with status 0 and a table of headings alone; the
  // cause goes to standard error, so a script reading the table is not disturbed.
  EXPECT_EQ(rooms.status, 0) << describe(rooms);
  EXPECT_EQ(rooms.out, "ROOM ID  NAME  MEMBERS  PUBLIC  TOPIC\n");
  const std::regex notes("note: no rooms listed: the last login to http://127\\.0\\.0\\.1:DDDDD failed [0-9]+ s "
                         "ago: Connection failed: [^\\n]+\n"
                         "note: outside admin mode only the public room directory and the rooms the profile's "
                         "account has joined are listed; admin mode lists every room\n");
  EXPECT_TRUE(std::regex_match(svc().normalised(rooms.err), notes)) << rooms.err;

  // status shows each session's state; --json gives it whole.
  const CliRun status = cli({"--json", "status", "--all"});
  const json entries = json::parse(status.out);
  EXPECT_EQ(entries.at(0)["session"]["state"], "active");
  EXPECT_EQ(entries.at(1)["session"]["state"], "failed");
}

// A homeserver that answers with empty lists, and a profile that never logs in.
TEST(SessionNotes, EmptyListsAndMissingCredentials) {
  // A homeserver of its own, because the shared one has users and rooms and this test needs empty
  // lists. The replies are also changed while the daemon runs, which would disturb other tests of
  // a suite.
  FakeHomeserver hs;
  hs.on("GET", "/_matrix/federation/v1/version", Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.67.0"}}}}));
  hs.on("POST", kClient + "/login", Reply::json(200, {{"access_token", "tok"}}));
  hs.on("POST", kClient + "/user_directory/search", Reply::json(200, {{"limited", false}, {"results", json::array()}}));
  hs.on("POST", kClient + "/publicRooms", Reply::json(200, {{"chunk", json::array()}}));
  hs.on("GET", kClient + "/joined_rooms", Reply::json(200, {{"joined_rooms", json::array()}}));
  TempDir dir;
  const fs::path home = dir.path() / "home";
  blackbox::write_profile(home, "quiet", profile_text(hs.url(), false, false));
  // Both credentials are empty, so the profile is listed but has nothing to log in with; its
  // session state is none, not failed.
  blackbox::write_profile(home, "bare", "server_url = \"" + hs.url() + "\"\nusername = \"\"\npassword = \"\"\n");
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  const Env env = {{"HOME", home.string()}, {"TZ", "UTC"}};

  const CliRun users = run_cli({"--profile", "quiet", "users", "list"}, env);
  EXPECT_EQ(users.status, 0) << describe(users);
  EXPECT_EQ(users.out, "USER ID  DISPLAY NAME  ADMIN  DEACTIVATED\n");
  EXPECT_EQ(users.err,
            "note: outside admin mode the user directory only shows users who share a room with the profile's account "
            "or sit in public rooms; admin mode lists every account\n");
  // A filter that finds nobody in a list that was not empty needs no note; here the list was.
  const CliRun rooms = run_cli({"--profile", "quiet", "rooms", "list"}, env);
  EXPECT_EQ(rooms.status, 0) << describe(rooms);
  EXPECT_EQ(rooms.err,
            "note: outside admin mode only the public room directory and the rooms the profile's account has joined "
            "are listed; admin mode lists every room\n");

  const CliRun bare = run_cli({"--profile", "bare", "users", "list"}, env);
  EXPECT_EQ(bare.status, 1) << describe(bare);
  EXPECT_EQ(bare.err, "error: No access token set: profile 'bare' has no username and password, so it never logs in\n");
  const CliRun status = run_cli({"status", "--all"}, env);
  // Version and health need no login, so bare counts as healthy with no session. The rows are in
  // name order, bare before quiet.
  EXPECT_EQ(status.out,
            "PROFILE  HEALTHY  SESSION  SERVER   VERSION  USERS  ROOMS\n"
            "bare     yes      none     Synapse  1.67.0   0      0\n"
            "quiet    yes      active   Synapse  1.67.0   0      0\n");

  // A homeserver that stopped answering after the login: the empty list says so.
  // (a proxy's error page in front of it: no JSON from anywhere).
  const Reply gateway = Reply::text(502, "<html>Bad gateway</html>");
  // Scripting a path again replaces its reply for the running daemon. The login has succeeded by
  // now, so the session itself gives no reason and the note has to come from the homeserver not
  // answering.
  hs.on("GET", "/_matrix/federation/v1/version", gateway);
  hs.on("POST", kClient + "/publicRooms", gateway);
  hs.on("GET", kClient + "/joined_rooms", gateway);
  const CliRun gone = run_cli({"--profile", "quiet", "rooms", "list"}, env);
  EXPECT_EQ(gone.status, 0) << describe(gone);
  EXPECT_EQ(gone.err,
            "note: no rooms listed: the homeserver at " + hs.url() + " does not answer\n"
            "note: outside admin mode only the public room directory and the rooms the profile's account has joined "
            "are listed; admin mode lists every room\n");
}

// ---------------------------------------------------------------------------------------------
// Actions that only admin mode carries out

class AdminMode : public ServiceSuite {
 protected:
  static void SetUpTestSuite() { start(true); }
  // Counts recorded requests under the Synapse admin prefix. The record is shared by the tests of
  // the suite, so a test compares the count before and after its commands.
  static std::size_t admin_requests() {
    std::size_t n = 0;
    for (const auto& r : svc().hs.requests()) n += r.path.starts_with("/_synapse/admin") ? 1 : 0;
    return n;
  }
};

TEST_F(AdminMode, WithoutItNothingIsDoneAndTheCommandSaysSo) {
  const std::size_t before = admin_requests();
  const std::vector<std::vector<std::string>> commands = {
      {"users", "deactivate", "@alice:example.org", "--yes"},
      {"users", "reset-password", "@alice:example.org", "--yes", "--password-stdin"},
      {"rooms", "block", "!lobby:example.org", "--yes"},
      {"rooms", "unblock", "!lobby:example.org"},
  };
  for (const auto& args : commands) {
    for (const bool json_output : {false, true}) {
      std::vector<std::string> full = {"--profile", "example"};
      if (json_output) full.push_back("--json");
      full.insert(full.end(), args.begin(), args.end());
      const CliRun r = cli(full, {}, "new-secret\n");
      EXPECT_EQ(r.status, 1) << args[0] << " " << args[1] << "\n" << describe(r);
      EXPECT_EQ(r.err, "note: profile 'example' is not in admin mode; nothing was changed on the homeserver\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // The first profile by name is the default, and it is not in admin mode either.
  const CliRun r = cli({"rooms", "block", "!lobby:example.org", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "note: profile 'example' is not in admin mode; nothing was changed on the homeserver\n");
  EXPECT_EQ(admin_requests(), before);
}

TEST_F(AdminMode, WithItEachActionIsCarriedOut) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {{"users", "deactivate", "@alice:example.org", "--yes"}, "", "Deactivated @alice:example.org on profile 'ops'.\n"},
      {{"users", "reset-password", "@alice:example.org", "-y", "--password-stdin"}, "n3w-secret\n",
       "Password of @alice:example.org reset on profile 'ops'.\n"},
      {{"rooms", "block", "!lobby:example.org", "--yes"}, "", "Blocked !lobby:example.org on profile 'ops'.\n"},
      {{"rooms", "unblock", "!lobby:example.org"}, "", "Unblocked !lobby:example.org on profile 'ops'.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--profile", "ops"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun r = cli(args, {}, c.input);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(has(r.out, "n3w-secret"));
    // --json prints the method's result.
    args.insert(args.begin(), "--json");
    // The same action runs a second time. The scripted homeserver answers it as before, so both
    // forms of output can be pinned from one case.
    const CliRun j = cli(args, {}, c.input);
    EXPECT_EQ(j.status, 0) << describe(j);
    EXPECT_EQ(j.out, "true\n");
  }
}

TEST_F(AdminMode, DestructiveActionsRefuseWithoutATerminalUnlessConfirmed) {
  const std::size_t before = admin_requests();
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"users", "deactivate", "@alice:example.org"},
       "error: refusing to deactivate @alice:example.org without confirmation: standard input is not a terminal (give "
       "--yes)\n"},
      {{"users", "reset-password", "@alice:example.org", "--password-stdin"},
       "error: refusing to reset the password of @alice:example.org without confirmation: standard input is not a "
       "terminal (give --yes)\n"},
      {{"rooms", "block", "!lobby:example.org"},
       "error: refusing to block !lobby:example.org without confirmation: standard input is not a terminal (give "
       "--yes)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--profile", "ops"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The piped y must not count as a confirmation: text on standard input may be meant for
    // something else, such as the new password. The refusal has status 2, like a usage error, and
    // comes before an admin request is sent.
    const CliRun r = cli(args, {}, "y\n");
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(admin_requests(), before);
}

TEST_F(AdminMode, UserListFiltersThatNeedItSayWhyTheyFindNobody) {
  const CliRun r = cli({"--profile", "example", "users", "list", "--admins"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "USER ID  DISPLAY NAME  ADMIN  DEACTIVATED\n");
  EXPECT_EQ(r.err,
            "note: profile 'example' is not in admin mode; the homeserver does not say which accounts are "
            "administrators or deactivated\n");
}

// ---------------------------------------------------------------------------------------------
// What reaches the homeserver: passwords, messages, configuration

// ---------------------------------------------------------------------------------------------
// Dry runs, --force and the audit trail

TEST_F(AdminMode, DryRunsShowWhatWouldHappenAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The numbers come from the fake's fallback reply, which has an event_id and nothing about
  // rooms, devices or members: rooms and devices count as 0 and the lobby's members are unknown.
  const Case cases[] = {
      {{"users", "deactivate", "@alice:example.org", "--dry-run"},
       "Dry run, nothing was changed. Would deactivate @alice:example.org (not erased), a member of 0 room(s) with 0 "
       "device(s)."},
      // No password is asked for: nothing would be set.
      {{"users", "reset-password", "@alice:example.org", "--dry-run"},
       "Dry run, nothing was changed. Would set a new password for @alice:example.org and log out its 0 device(s)."},
      {{"rooms", "block", "!lobby:example.org", "--dry-run"},
       "Dry run, nothing was changed. Would block !lobby:example.org (unknown joined member(s)): nobody could join it "
       "any more."},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the loop below sees this command's requests alone; they may
    // read with GET, but another method would be a change.
    svc().hs.clear_requests();
    std::vector<std::string> args = {"--profile", "ops"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun r = cli(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << r.out;
    for (const auto& q : svc().hs.requests()) EXPECT_EQ(q.method, "GET") << q.target;
    args.insert(args.begin(), "--json");
    const CliRun j = cli(args);
    EXPECT_EQ(nlohmann::json::parse(j.out, nullptr, false).value("dry_run", false), true) << j.out;
  }
}

TEST_F(AdminMode, AuditShowsTheTrailInLocalTimeWithFilters) {
  // One deactivation leaves two records: the intent and then the outcome. The account's name is
  // used in no other test, so the filter on it finds just these two.
  ASSERT_EQ(cli({"--profile", "ops", "users", "deactivate", "@audited:example.org", "--yes"}).status, 0);
  const CliRun table = cli({"audit", "--target", "@audited:example.org"});
  EXPECT_EQ(table.status, 0) << describe(table);
  const auto lines = blackbox::split_lines(table.out);
  ASSERT_GE(lines.size(), 3u) << table.out;
  EXPECT_EQ(lines[0].rfind("TIME", 0), 0u) << table.out;
  EXPECT_TRUE(has(lines[1], "intent") && has(lines[1], "delete_user") && has(lines[1], "tavro-roomwell/0.1.0"))
      << table.out;
  EXPECT_TRUE(has(lines[2], "outcome") && has(lines[2], "ok (")) << table.out;
  EXPECT_TRUE(has(lines[1], "+00:00")) << "local time (TZ=UTC): " << table.out;

  const CliRun j = cli({"--json", "audit", "--method", "delete_user", "--limit", "1"});
  const auto page = nlohmann::json::parse(j.out, nullptr, false);
  // With a limit of 1 the newest matching record is kept, which is the outcome; the intent was
  // written earlier. delete_user is the method's name on the wire, not the command's.
  ASSERT_EQ(page["records"].size(), 1u) << j.out;
  EXPECT_EQ(page["records"][0]["phase"], "outcome");
  // The global --profile filters by profile.
  const CliRun other = cli({"--json", "--profile", "example", "audit", "--target", "@audited:example.org"});
  EXPECT_EQ(nlohmann::json::parse(other.out, nullptr, false)["records"].size(), 0u) << other.out;
  const CliRun bad = cli({"audit", "--since", "last week"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error: --since: not a time: last week (give e.g. 2026-12-21T09:00:00Z or 2h)\n");
  EXPECT_EQ(cli({"audit", "--since", "2h"}).status, 0);
}

class Requests : public ServiceSuite {
 protected:
  static void SetUpTestSuite() { start(false); }
  // Keeps the posts that carry auth, so that a registration begun without it still counts once.
  static std::vector<RecordedRequest> registrations_of(const std::string& username) {
    std::vector<RecordedRequest> out;
    for (const auto& r : svc().hs.requests("POST", kClient + "/register")) {
      const json body = r.json();
      if (body.is_object() && body.value("username", "") == username && body.contains("auth")) out.push_back(r);
    }
    return out;
  }
};

TEST_F(Requests, PasswordFromStandardInputIsSentAndNeverShown) {
  const CliRun r = cli({"users", "create", "carol", "--displayname", "Carol", "--admin", "--password-stdin"}, {},
                       "s3cret-carol\nnext line is not read\n");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out,
            "USER ID             DISPLAY NAME  ADMIN  DEACTIVATED\n"
            "@carol:example.org  -             no     no\n");
  // The service leaves both out unless the profile is in admin mode, and the user is told.
  EXPECT_EQ(r.err, "note: the display name and the admin flag were not applied: the profile is not in admin mode\n");
  const auto sent = registrations_of("carol");
  ASSERT_EQ(sent.size(), 1u);
  // The first line alone is the password: the sent value has neither the line break nor the second
  // line.
  EXPECT_EQ(sent[0].json()["password"], "s3cret-carol");
  EXPECT_FALSE(has(r.out + r.err, "s3cret"));
}

TEST_F(Requests, MessageFromStandardInputLosesOnlyItsLastLineBreak) {
  svc().hs.clear_requests();
  const CliRun r = cli({"send", "!lobby:example.org", "-"}, {}, "two\nlines\n");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "$sent-event-1\n");
  std::vector<std::string> bodies;
  for (const auto& req : svc().hs.requests()) {
    // The path ends in a transaction id, so a prefix is compared. A second send, for example of
    // each line apart, would add a body and fail the comparison.
    if (req.method == "PUT" && req.path.starts_with(kLobby + "/send/m.room.message/")) bodies.push_back(req.json()["body"]);
  }
  EXPECT_EQ(bodies, std::vector<std::string>{"two\nlines"});
}

// --profile on `call` decides the homeserver, or the call is refused before anything is sent.
TEST_F(Requests, CallSendsOnlyWhereTheProfileSays) {
  const auto sends = [] {
    std::size_t n = 0;
    for (const auto& r : svc().hs.requests()) n += r.method == "PUT" && r.path.starts_with(kLobby + "/send/") ? 1 : 0;
    return n;
  };
  const std::size_t before = sends();
  // Each of these leaves the target profile open to two readings, and the program refuses with
  // status 2 instead of choosing. Positional params have no place for a profile name, and the
  // number 7 differs from the string example.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {"array params", {"--profile", "staging", "call", "send_message", R"(["!lobby:example.org","x"])"},
       "error: --profile cannot be combined with positional params; pass an object with \"profile\"\n"},
      {"other profile in the object", {"--profile", "staging", "call", "send_message",
                                       R"({"room_id":"!lobby:example.org","body":"x","profile":"example"})"},
       "error: --profile 'staging' and the \"profile\" of PARAMS_JSON (\"example\") differ; give only one\n"},
      {"profile not a string", {"call", "health", R"({"profile":7})", "--profile", "example"},
       "error: --profile 'example' and the \"profile\" of PARAMS_JSON (7) differ; give only one\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(sends(), before);

  // With object params --profile sets it (the same name given twice is fine); the send to the
  // dead staging homeserver fails instead of going to example.org.
  for (const std::string params : {R"({"room_id":"!lobby:example.org","body":"x"})",
                                   R"({"room_id":"!lobby:example.org","body":"x","profile":"staging"})"}) {
    SCOPED_TRACE(params);
    const CliRun r = cli({"--profile", "staging", "call", "send_message", params});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(r.err.starts_with("error: No access token set")) << r.err;
  }
  EXPECT_EQ(sends(), before);
  const CliRun health = cli({"--json", "--profile", "staging", "call", "health"});
  EXPECT_EQ(json::parse(health.out)["profile"], "staging") << describe(health);
  const CliRun sent = cli({"--profile", "example", "call", "send_message", R"({"room_id":"!lobby:example.org","body":"x"})"});
  EXPECT_EQ(sent.status, 0) << describe(sent);
  // The counter does see a send that goes to example.org, so the unchanged counts above mean
  // something.
  EXPECT_EQ(sends(), before + 1);
}

TEST_F(Requests, ConfigSetChangesOnlyTheFieldsGiven) {
  // Changes one field first, so that the next command, which gives just the port, would show if it
  // reset the path. The change stays in this suite's daemon; the Json suite, which pins port 3790,
  // has its own.
  ASSERT_EQ(cli({"config", "set", "--socket-path", "/srv/tavro.sock"}).status, 0);
  const CliRun port = cli({"config", "set", "--ui-port", "4000"});
  EXPECT_EQ(port.status, 0) << describe(port);
  EXPECT_EQ(port.out,
            "KEY                 VALUE\n"
            "ui_port             4000\n"
            "server_socket_path  /srv/tavro.sock\n");
  const CliRun got = cli({"--json", "config", "get"});
  EXPECT_EQ(json::parse(got.out), json::parse(R"({"server_socket_path":"/srv/tavro.sock","ui_port":4000})"));
  EXPECT_EQ(cli({"--json", "config", "set", "--ui-port", "4001"}).out, "true\n");
}

// ---------------------------------------------------------------------------------------------
// On a terminal: prompts without echo, confirmations, colour, width

class Terminal : public ServiceSuite {
 protected:
  static void SetUpTestSuite() { start(true); }
  // Wraps run_in_pty with the daemon's environment. TERM is xterm there, so colour is on unless a
  // test turns it off. Tests with prompts set NO_COLOR, because a colour sequence inside a prompt
  // would keep expect from matching.
  static PtyRun pty(const std::vector<std::string>& args, const std::vector<PtyStep>& steps, Env extra = {},
                    unsigned short columns = 100) {
    return run_in_pty(args, svc().env(std::move(extra)), steps, columns);
  }
  static std::size_t requests_to(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : svc().hs.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST_F(Terminal, NewPasswordIsAskedTwiceWithoutEcho) {
  // Enter sends a carriage return, which the terminal driver by default turns into a line break
  // for the program. Each answer is typed once its prompt is on the screen, so the prompts must
  // appear in this order.
  const PtyRun r = pty({"users", "create", "dave"}, {{"Password for the new user dave: ", "pw-dave-1\r"},
                                                     {"Repeat the password: ", "pw-dave-1\r"}},
                       {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.all_steps) << r.screen;
  EXPECT_EQ(r.status, 0) << r.screen;
  // The screen holds what the terminal echoes as well as what the program prints, so typed text
  // that is missing from it was read with echo off.
  EXPECT_FALSE(has(r.screen, "pw-dave")) << "the password was echoed:\n" << r.screen;
  EXPECT_TRUE(has(r.screen, "@dave:example.org")) << r.screen;
}

TEST_F(Terminal, PasswordsThatDifferChangeNothing) {
  const std::size_t before = requests_to(kClient + "/register");
  const PtyRun r = pty({"users", "create", "erin"}, {{"Password for the new user erin: ", "one\r"},
                                                     {"Repeat the password: ", "two\r"}},
                       {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.all_steps) << r.screen;
  EXPECT_EQ(r.status, 1) << r.screen;
  EXPECT_TRUE(has(r.screen, "error: the passwords do not match; nothing was changed")) << r.screen;
  EXPECT_EQ(requests_to(kClient + "/register"), before);
}

TEST_F(Terminal, DestructiveActionsAskFirst) {
  struct Case {
    std::vector<std::string> args;
    std::vector<PtyStep> steps;
    int status;
    const char* shown;
  };
  // The answers cover n, Enter alone, y, yes and Y. Enter alone takes the capital N in [y/N] and
  // cancels with status 1, like n. For a password reset the question comes before the two password
  // prompts; the steps pin that order, as each expect is searched behind the one before.
  const Case cases[] = {
      {{"--profile", "ops", "users", "deactivate", "@alice:example.org"},
       {{"Deactivate @alice:example.org on profile 'ops'? [y/N] ", "n\r"}}, 1, "Cancelled; nothing was changed."},
      {{"--profile", "ops", "users", "deactivate", "@alice:example.org"},
       {{"Deactivate @alice:example.org on profile 'ops'? [y/N] ", "\r"}}, 1, "Cancelled; nothing was changed."},
      {{"--profile", "ops", "users", "deactivate", "@alice:example.org"},
       {{"Deactivate @alice:example.org on profile 'ops'? [y/N] ", "y\r"}}, 0,
       "Deactivated @alice:example.org on profile 'ops'."},
      {{"--profile", "ops", "rooms", "block", "!lobby:example.org"},
       {{"Block !lobby:example.org on profile 'ops'? [y/N] ", "yes\r"}}, 0, "Blocked !lobby:example.org on profile 'ops'."},
      {{"--profile", "ops", "users", "reset-password", "@bob:example.org"},
       {{"Reset the password of @bob:example.org on profile 'ops'? [y/N] ", "Y\r"},
        {"New password for @bob:example.org: ", "pw-bob-2\r"},
        {"Repeat the password: ", "pw-bob-2\r"}},
       0, "Password of @bob:example.org reset on profile 'ops'."},
      // --yes answers the question on a terminal too.
      {{"--profile", "ops", "rooms", "block", "!ops:example.org", "--yes"}, {}, 0, "Blocked !ops:example.org on profile 'ops'."},
  };
  for (const auto& c : cases) {
    const PtyRun r = pty(c.args, c.steps, {{"NO_COLOR", "1"}});
    // With no steps this is true from the start, so for --yes it is the status and the text that
    // show no question was waited for: an open question would run into the time limit.
    EXPECT_TRUE(r.all_steps) << r.screen;
    EXPECT_EQ(r.status, c.status) << r.screen;
    EXPECT_TRUE(has(r.screen, c.shown)) << r.screen;
    EXPECT_FALSE(has(r.screen, "pw-bob")) << r.screen;
  }
}

TEST_F(Terminal, ForceStillAsksAndAuditFollowShowsNewRecords) {
  svc().hs.clear_requests();
  const PtyRun forced = pty({"--profile", "ops", "users", "deactivate", "@roomwell:example.org", "--force"},
                            {{"Deactivate @roomwell:example.org on profile 'ops', even if it is the profile's own "
                              "account or the last administrator? [y/N] ",
                              "y\r"}},
                            {{"NO_COLOR", "1"}});
  EXPECT_TRUE(forced.all_steps) << forced.screen;
  EXPECT_EQ(forced.status, 0) << forced.screen;
  // force: the guard's reads are skipped; the deactivation alone goes out.
  EXPECT_EQ(requests_to("/_synapse/admin/v1/deactivate/"), 1u);
  EXPECT_EQ(requests_to("/_matrix/client/v3/account/whoami"), 0u);

  std::thread later([] {
    // The second deactivation comes from another process while the terminal run below blocks the
    // test's own thread. The delay gives the follower time to start, so that the record arrives as
    // a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run_cli({"--profile", "ops", "users", "deactivate", "@followed:example.org", "--yes"}, svc().env());
  });
  // An empty send types nothing: such a step just waits for text. RESULT is in the heading, then
  // the followed account's record has to appear, then an outcome behind it. The last step types
  // byte 3, Ctrl-C, which the terminal turns into an interrupt signal; without it the follower
  // would run until the time limit.
  const PtyRun follow = pty({"audit", "--follow", "--limit", "1"},
                            {{"RESULT", ""}, {"@followed:example.org", ""}, {"outcome", "\x03"}}, {{"NO_COLOR", "1"}});
  later.join();
  EXPECT_TRUE(follow.all_steps) << follow.screen;
}

TEST_F(Terminal, ColourOnlyOnATerminalAndWithoutNoColor) {
  const PtyRun coloured = pty({"users", "list"}, {});
  EXPECT_EQ(coloured.status, 0);
  EXPECT_TRUE(has(coloured.screen, "\x1b[1mUSER ID")) << coloured.screen;
  const PtyRun error = pty({"--profile", "nope", "users", "list"}, {});
  EXPECT_TRUE(has(error.screen, "\x1b[1;31merror:\x1b[0m Profile not found: nope")) << error.screen;

  // An empty NO_COLOR turns colour off just like 1: being set is what counts.
  for (const char* value : {"1", ""}) {
    const PtyRun plain = pty({"users", "list"}, {}, {{"NO_COLOR", value}});
    EXPECT_EQ(plain.status, 0);
    EXPECT_FALSE(has(plain.screen, "\x1b[")) << "NO_COLOR=" << value << ":\n" << plain.screen;
  }
  const PtyRun dumb = pty({"users", "list"}, {}, {{"TERM", "dumb"}});
  EXPECT_FALSE(has(dumb.screen, "\x1b[")) << dumb.screen;
  // Through a pipe: never.
  const CliRun piped = cli({"--profile", "nope", "users", "list"});
  EXPECT_FALSE(has(piped.out + piped.err, "\x1b["));
}

// Display columns of a line as the terminal shows it (one per code point in this fixture).
std::size_t columns_of(const std::string& line) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with C0 gives 80 and they are left
  // out. The ellipsis E2 80 A6 thus counts as one column.
  for (unsigned char c : line) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

TEST_F(Terminal, TablesFitTheWidth) {
  const PtyRun r = pty({"rooms", "list", "--sort", "name"}, {}, {{"NO_COLOR", "1"}}, 60);
  EXPECT_EQ(r.status, 0) << r.screen;
  const auto lines = blackbox::split_lines(r.screen);
  // The heading and three rooms; a line break in the Evil name that got through would add a line.
  ASSERT_EQ(lines.size(), 4u) << r.screen;
  for (std::string line : lines) {
    // The terminal driver writes each line break as a carriage return and a line break, and the
    // former would count as a column.
    if (line.ends_with('\r')) line.pop_back();
    EXPECT_LE(columns_of(line), 60u) << line;
  }
  // Free text gives way first; ids stay whole.
  EXPECT_TRUE(has(r.screen, "Evil\xEF\xBF\xBD[2J\xE2\x80\xA6   3")) << r.screen;
  // The id needs 18 columns, MEMBERS 7 and PUBLIC 6; with a NAME of 10 and the gaps that makes 49,
  // which leaves 11 for TOPIC. A cut that ends in a blank drops it before the ellipsis: the
  // topic's first 10 characters end in one, so 9 remain. The Evil name above loses its ninth
  // character the same way and is padded with one more blank.
  EXPECT_TRUE(has(r.screen, "!lobby:example.org  Lobby       12       yes     Say hello\xE2\x80\xA6\r\n")) << r.screen;
  // COLUMNS sets the width where there is no terminal to ask.
  const CliRun narrow = cli({"rooms", "list", "--sort", "name", "--filter", "lobby"}, {{"COLUMNS", "50"}});
  // The columns before TOPIC take 44 of the 50, so 5 characters and the ellipsis remain for it.
  EXPECT_EQ(narrow.out,
            "ROOM ID             NAME   MEMBERS  PUBLIC  TOPIC\n"
            "!lobby:example.org  Lobby  12       yes     Say h\xE2\x80\xA6\n");
  // When even the ids do not fit, they are shortened too.
  const CliRun tiny = cli({"rooms", "list", "--filter", "lobby"}, {{"COLUMNS", "36"}});
  // Here the headings are the lower limit: ROOM ID 7, NAME 4, MEMBERS 7, PUBLIC 6 and TOPIC 5 with
  // four gaps make 37, one more than COLUMNS gives. The id is cut to 6 characters and the
  // ellipsis.
  EXPECT_EQ(tiny.out,
            "ROOM ID  NAME  MEMBERS  PUBLIC  TOPIC\n"
            "!lobby\xE2\x80\xA6  Lob\xE2\x80\xA6  12       yes     Say\xE2\x80\xA6\n");
}

TEST_F(Terminal, TimesInTheLocalZone) {
  // POSIX zone strings count hours west of Greenwich, so JST-9 is nine hours ahead of UTC:
  // 06:13:20 becomes 15:13:20+09:00. EST5 is five behind and turns 06:14:20 into 01:14:20-05:00.
  const CliRun r = cli({"messages", "!lobby:example.org", "--limit", "1"}, {{"TZ", "JST-9"}});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(has(r.out, "2024-06-10T15:13:20+09:00  @alice:example.org")) << r.out;
  const CliRun west = cli({"messages", "!lobby:example.org"}, {{"TZ", "EST5"}});
  EXPECT_TRUE(has(west.out, "2024-06-10T01:14:20-05:00  @bob:example.org")) << west.out;
}

// ---------------------------------------------------------------------------------------------
// Help and version need no service

TEST(Help, EveryCommandHasHelpWithAnExample) {
  // Command groups such as users and rooms are listed beside their commands, since each level has
  // a help page of its own; the empty entry is the program itself. A new command has to be added
  // by hand to be covered.
  const std::vector<std::vector<std::string>> commands = {
      {},           {"status"},        {"profiles"},     {"users"},           {"users", "list"},
      {"users", "create"}, {"users", "deactivate"}, {"users", "reset-password"}, {"rooms"}, {"rooms", "list"},
      {"rooms", "block"},  {"rooms", "unblock"},    {"messages"},     {"send"},            {"config"},
      {"config", "get"},   {"config", "set"},       {"call"},
      {"rooms", "show"},   {"rooms", "members"},    {"rooms", "delete"}, {"rooms", "purge-history"},
      {"reports"},         {"reports", "list"},     {"reports", "show"}, {"notice"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    // The environment is empty, with no HOME and no socket path: help has to be printed without
    // finding the service.
    const CliRun r = run_cli(args, {});
    std::string name = "tavro-roomwell";
    for (const auto& word : command) name += " " + word;
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_TRUE(has(r.out, "Usage: " + name)) << r.out;
    const auto example = r.out.find("Example:\n  ");
    // Asserted, since substr with npos would throw. The heading with its line break and two blanks
    // is 11 characters, so the search from example + 11 finds the end of the example's first line
    // and not of the heading. The text cut out must name the program.
    ASSERT_NE(example, std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out.substr(example, r.out.find('\n', example + 11) - example), "tavro-roomwell ")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const CliRun version = run_cli({"--version"}, {});
  EXPECT_EQ(version.status, 0);
  // The audit test expects the same number in tavro-roomwell/0.1.0, so a new version changes both
  // expectations.
  EXPECT_EQ(version.out, "tavro-roomwell 0.1.0\n");
}

}  // namespace
}  // namespace roomwell::clitest
