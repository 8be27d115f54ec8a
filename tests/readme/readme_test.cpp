// The README's curl examples, run as written against the real binary and a scripted homeserver
// that plays the README's example.org, so that the manual cannot drift from the daemon.
#include "markdown_examples.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon.hpp"
#include "process.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

#ifndef ROOMWELL_README_FILE
#error "ROOMWELL_README_FILE must name the README under test"
#endif
#ifndef ROOMWELL_API_FILE
#error "ROOMWELL_API_FILE must name the API reference under test"
#endif
#ifndef ROOMWELL_OPENRPC_FILE
#error "ROOMWELL_OPENRPC_FILE must name the OpenRPC document"
#endif

namespace roomwell::readme {
namespace {

namespace fs = std::filesystem;
using blackbox::Daemon;
using blackbox::TempDir;
using fakes::FakeHomeserver;
using fakes::RecordedRequest;
using fakes::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What the README's examples write for the socket, and for the operator's home directory in
// answers that show a path.
constexpr std::string_view kReadmeSocket = "~/tavro/var/sockets/tavro_roomwell/rpc.sock";
constexpr std::string_view kReadmeHome = "/home/ops";

// The README's homeserver.
constexpr const char* kAdminUser = "roomwell-admin";
// Used three times: written into the profile, demanded by the login handler, and searched for in
// the daemon's output at the end.
constexpr const char* kAdminPassword = "correct-horse-battery";
// The profile does not hold this token; the login reply hands it out. A request that carries it
// therefore shows that the daemon logged in first.
constexpr const char* kAdminToken = "syt_admin_token";
constexpr const char* kRegistrationToken = "fixed-registration-token";
// Handed out by the first registration reply and demanded back in the second request.
constexpr const char* kRegistrationSession = "reg-session-1";
constexpr const char* kSentEventId = "$sent-event-1";

const std::string kClient = "/_matrix/client/v3";
// The room id !lobby:example.org in percent-encoded form, %21 for the exclamation mark and %3A for
// the colon. Handlers, is_send and the list of known paths share this spelling, so they must
// change together.
const std::string kLobby = "/_matrix/client/v3/rooms/%21lobby%3Aexample.org";
const std::string kOps = "/_matrix/client/v3/rooms/%21ops%3Aexample.org";

std::string read_text(const char* path) { return blackbox::read_file(path); }

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty one matches at every position
// and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// ---------------------------------------------------------------------------------------------
// The convention itself

struct ConventionCase {
  // Becomes part of the GoogleTest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* markdown;
  std::size_t examples;
  std::size_t faults;
  // Checked only for rows that expect exactly one example; other rows can leave the default.
  AnswerKind kind = AnswerKind::ExactBytes;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConventionCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const ConventionCase& c, std::ostream* os) { *os << c.name; }

class Convention : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(Convention, Extracts) {
  const auto& c = GetParam();
  const Extraction got = extract_examples(c.markdown);
  std::string faults;
  for (const auto& f : got.faults) faults += f + "\n";
  EXPECT_EQ(got.examples.size(), c.examples);
  EXPECT_EQ(got.faults.size(), c.faults) << faults;
  // The count check above does not stop the test, so the real size is tested again before the
  // first element is read.
  if (c.examples == 1 && got.examples.size() == 1) {
    EXPECT_EQ(got.examples[0].kind, c.kind);
  }
}

const ConventionCase kConventionCases[] = {
    {"one_line_json_is_exact", "```sh\ncurl http://x/a\n```\n\n```json\n{\"a\":1}\n```\n", 1, 0},
    {"multi_line_json_is_a_value", "```sh\ncurl -d '{}' \\\n  http://x/a\n```\n```json\n{\n \"a\": 1\n}\n```\n", 1, 0,
     AnswerKind::JsonValue},
    {"text_is_exact", "```sh\ncurl -s http://x/a\n```\n```text\n404\n```\n", 1, 0},
    {"missing_answer", "```sh\ncurl http://x/a\n```\nSome prose.\n```json\n{}\n```\n", 0, 1},
    {"two_commands", "```sh\ncurl http://x/a\ncurl http://x/b\n```\n```json\n{}\n```\n", 0, 1},
    {"curl_in_a_bash_block", "```bash\ncurl http://x/a\n```\n```json\n{}\n```\n", 0, 1},
    {"curl_behind_a_pipe", "```sh\necho x | curl -d @- http://x/a\n```\n```json\n{}\n```\n", 0, 1},
    {"other_shell_blocks_are_free", "```sh\n./scripts/run.sh\n```\n```sh\nls\n```\n", 0, 0},
    {"unclosed_block", "```sh\ncurl http://x/a\n", 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Readme, Convention, ::testing::ValuesIn(kConventionCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Running a command

using ShellRun = blackbox::ProcessRun;

// Runs `command` with /bin/sh in its own process group and only `env` as environment; kills
// the group when `limit` passes.
ShellRun run_shell(const std::string& command, const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  // The whole text is one argument to -c, so quotes, pipes and the kept backslash-newlines are
  // interpreted by the shell, as when a reader pastes the example.
  return blackbox::run_process({"/bin/sh", "-c", command}, env, "", limit);
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// ---------------------------------------------------------------------------------------------
// The README's homeserver, example.org

bool has_admin_token(const RecordedRequest& r) { return r.header("authorization") == std::string("Bearer ") + kAdminToken; }

Reply missing_token() { return Reply::json(401, {{"errcode", "M_MISSING_TOKEN"}, {"error", "Missing access token"}}); }

fakes::Handler authed(Reply reply) {
  // The reply is captured by value because the handler runs after script_example_org has returned.
  return [reply](const RecordedRequest& r) { return has_admin_token(r) ? reply : missing_token(); };
}

// The timestamp is in milliseconds, as Matrix has it; the two messages in the lobby history lie
// 60000 apart, which is one minute.
json message_event(const char* id, const char* sender, const char* body, std::int64_t ts) {
  return {{"type", "m.room.message"},
          {"event_id", id},
          {"sender", sender},
          {"origin_server_ts", ts},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// Gives the fake server fixed answers for the calls the examples cause. Most are constant; login,
// registration and history look at the request. An unmatched request gets the fallback reply with
// status 200, so a stray call does not fail by itself and AnswerAsShown has to look through the
// recorded requests.
void script_example_org(FakeHomeserver& hs) {
  hs.on("GET", "/_matrix/federation/v1/version", Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.99.0"}}}}));
  hs.on("POST", kClient + "/login", [](const RecordedRequest& r) {
    const json body = r.json();
    // The object test comes first because value() throws on a JSON value that is not an object.
    const bool ok = body.is_object() && body.value("password", "") == kAdminPassword &&
                    body.value("/identifier/user"_json_pointer, std::string()) == kAdminUser;
    if (!ok) return Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid username or password"}});
    return Reply::json(200, {{"access_token", kAdminToken}, {"user_id", "@roomwell-admin:example.org"}, {"device_id", "RW1"}});
  });

  // The directory leaves out the account that searches.
  hs.on("POST", kClient + "/user_directory/search",
        authed(Reply::json(200, {{"limited", false},
                                 {"results", json::array({{{"user_id", "@alice:example.org"}, {"display_name", "Alice"}},
                                                          {{"user_id", "@bob:example.org"}}})}})));

  // Registration with the token stage; "alice" is taken.
  hs.on("POST", kClient + "/register", [](const RecordedRequest& r) {
    // Registration takes two requests to the same path. The first has no auth member and is
    // answered with a session and the stages to pass; the second repeats the username and adds
    // auth with the token and that session.
    const json body = r.json();
    const std::string username = body.is_object() ? body.value("username", "") : "";
    if (!body.is_object() || !body.contains("auth")) {
      // A taken name is refused before the token stage starts, so this answer does not depend on
      // the registration token.
      if (username == "alice") return Reply::json(400, {{"errcode", "M_USER_IN_USE"}, {"error", "User ID already taken."}});
      // This 401 is the challenge of Matrix's interactive authentication and not a refusal, which
      // is why it carries a session and flows where the refusal below carries an errcode.
      return Reply::json(401, {{"session", kRegistrationSession},
                               {"flows", json::array({{{"stages", {"m.login.registration_token"}}}})},
                               {"params", json::object()}});
    }
    const json& auth = body["auth"];
    // Type, token and session must all match; a missing member reads as an empty string and fails
    // the comparison.
    const bool ok = auth.value("type", "") == "m.login.registration_token" && auth.value("token", "") == kRegistrationToken &&
                    auth.value("session", "") == kRegistrationSession;
    if (!ok) return Reply::json(401, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid registration token"}});
    // The user id is built from the username in this second request, so registering "carol"
    // answers @carol:example.org.
    return Reply::json(200, {{"user_id", "@" + username + ":example.org"}, {"access_token", "syt_new_user"}, {"device_id", "N1"}});
  });

  // Rooms: the public lobby, and the private ops room the admin account has joined.
  hs.on("POST", kClient + "/publicRooms",
        Reply::json(200, {{"chunk", json::array({{{"room_id", "!lobby:example.org"},
                                                  {"name", "Lobby"},
                                                  {"topic", "Say hello"},
                                                  {"num_joined_members", 12},
                                                  {"world_readable", true}}})},
                          {"total_room_count_estimate", 1}}));
  hs.on("GET", kClient + "/joined_rooms", authed(Reply::json(200, {{"joined_rooms", {"!lobby:example.org", "!ops:example.org"}}})));
  hs.on("GET", kOps + "/state",
        authed(Reply::json(200, json::array({{{"type", "m.room.create"}, {"state_key", ""}, {"content", {{"room_version", "10"}}}},
                                             {{"type", "m.room.name"}, {"state_key", ""}, {"content", {{"name", "Operators"}}}}}))));
  hs.on("GET", kOps + "/members",
        authed(Reply::json(200, {{"chunk", json::array({{{"type", "m.room.member"}, {"state_key", "@roomwell-admin:example.org"}},
                                                        {{"type", "m.room.member"}, {"state_key", "@alice:example.org"}}})}})));

  // History, newest first, honouring the limit; the membership event is not a message.
  hs.on("GET", kLobby + "/messages", [](const RecordedRequest& r) {
    // Checked by hand instead of through authed, because the reply depends on the request's limit.
    if (!has_admin_token(r)) return missing_token();
    json chunk = json::array({message_event("$msg-2", "@bob:example.org", "Hi Alice!", 1718000060000),
                              {{"type", "m.room.member"}, {"event_id", "$join-1"}, {"sender", "@bob:example.org"},
                               {"state_key", "@bob:example.org"}, {"content", {{"membership", "join"}}}},
                              message_event("$msg-1", "@alice:example.org", "Hello, everyone", 1718000000000)});
    const auto at = r.target.find("limit=");
    if (at != std::string::npos) {
      // The 6 skips the text "limit=". Trimming from the end drops the oldest events first:
      // limit=2 keeps $msg-2 and the join event, so only one of the two events left is a message.
      // Without a limit all three are returned.
      const std::size_t limit = std::strtoull(r.target.c_str() + at + 6, nullptr, 10);
      while (chunk.size() > limit) chunk.erase(chunk.size() - 1);
    }
    return Reply::json(200, {{"chunk", chunk}, {"start", "t1"}, {"end", "t0"}});
  });

  // The send path ends in a transaction id of the daemon's choosing, so it is the fallback
  // reply; the test checks afterwards that nothing else reached it.
  hs.set_default(Reply::json(200, {{"event_id", kSentEventId}}));
}

bool is_send(const RecordedRequest& r) {
  // Only the prefix is compared, since the rest of the transaction id differs from run to run. A
  // send to another room does not match and is reported as unexpected.
  return r.method == "PUT" && r.path.starts_with(kLobby + "/send/m.room.message/tavro_");
}

// ---------------------------------------------------------------------------------------------
// The README's examples

class ReadmeExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    // The README's examples first, then the API reference's: they run in that order on one daemon.
    for (const char* file : {ROOMWELL_README_FILE, ROOMWELL_API_FILE}) {
      Extraction part = extract_examples(read_text(file));
      const std::string name = std::filesystem::path(file).filename().string();
      // A fatal failure in SetUp keeps the test body from running, so a file that yields no
      // examples cannot pass as one with nothing to check.
      ASSERT_FALSE(part.examples.empty()) << "no examples found in " << file;
      // Must come before the insert below, which copies the examples.
      for (auto& e : part.examples) e.file = name;
      for (auto& f : part.faults) extraction_.faults.push_back(name + " " + f);
      extraction_.examples.insert(extraction_.examples.end(), part.examples.begin(), part.examples.end());
    }
  }
  Extraction extraction_;
};

TEST_F(ReadmeExamples, FollowTheConvention) {
  // Faults are reported one by one without stopping, so a single run lists them all.
  for (const auto& fault : extraction_.faults) ADD_FAILURE() << fault;
  for (const auto& e : extraction_.examples) {
    // AnswerAsShown finds the socket by this exact text. An example that spelled the path
    // differently would not be redirected to the socket of the test's daemon.
    EXPECT_NE(e.command.find(kReadmeSocket), std::string::npos)
        << e.file << " line " << e.line << ": examples name the socket as " << kReadmeSocket;
    // AnswerAsShown parses the shown answer with a call that throws on bad JSON; this check names
    // the file and line instead.
    if (e.kind == AnswerKind::JsonValue) {
      EXPECT_TRUE(json::accept(e.answer)) << e.file << " line " << e.line << ": the answer is not JSON";
    }
  }
}

// Every method of the OpenRPC document and every route has an example; one goes over HTTP/2.
TEST_F(ReadmeExamples, CoverEveryMethodAndRoute) {
  std::string commands;
  for (const auto& e : extraction_.examples) commands += e.command + "\n";
  const json document = json::parse(read_text(ROOMWELL_OPENRPC_FILE));
  ASSERT_TRUE(document.contains("methods"));
  for (const auto& method : document["methods"]) {
    const std::string name = method.at("name").get<std::string>();
    // The search is for the compact spelling, with no blank after the colon. The closing quote
    // matters: without it an example for get_audit_log would also count for a method named
    // get_audit.
    EXPECT_NE(commands.find("\"method\":\"" + name + "\""), std::string::npos) << "no README example calls " << name;
  }
  for (const char* route : {"/health", "/openrpc.json", "/.well-known/tavroservice.json", "/rpc"}) {
    EXPECT_NE(commands.find(std::string("http://localhost") + route), std::string::npos) << "no README example of " << route;
  }
  EXPECT_NE(commands.find("--http2-prior-knowledge"), std::string::npos) << "no README example over HTTP/2";
}

// Runs the examples in order against one daemon, so what an earlier example changes is visible to
// later ones. The homeserver is scripted and both profiles are written before the daemon starts.
// The socket path is replaced on the way in; on the way out, values that vary between runs are
// turned back into what the manual shows, and only then is the answer compared.
TEST_F(ReadmeExamples, AnswerAsShown) {
  FakeHomeserver hs;
  script_example_org(hs);
  TempDir dir;
  const fs::path home = dir.path() / "home";
  blackbox::write_profile(home, "example",
                          "server_url = \"" + hs.url() + "/\"\nusername = \"" + kAdminUser + "\"\npassword = \"" +
                              kAdminPassword + "\"\nregistration_token = \"" + kRegistrationToken + "\"\n");
  // The port is picked at run time, so the URL is kept in a variable to be replaced in the answers
  // below.
  const std::string staging_url = "http://127.0.0.1:" + std::to_string(blackbox::closed_loopback_port());
  blackbox::write_profile(home, "staging", "server_url = \"" + staging_url + "\"\nusername = \"\"\npassword = \"\"\n");
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  const fs::path socket = daemon.socket_path();
  // HOME points into the temporary directory, which keeps curl from reading the caller's own
  // .curlrc. LC_ALL=C keeps tool messages the same on every machine.
  const std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LC_ALL=C"};

  for (const auto& e : extraction_.examples) {
    SCOPED_TRACE(e.file + " line " + std::to_string(e.line) + ": " + e.command);
    std::string command = e.command;
    // The quoted path stays one word even if the temporary directory holds a blank. This relies on
    // the examples writing the socket path outside quotes.
    replace_all(command, kReadmeSocket, shell_quote(socket.string()));
    const ShellRun run = run_shell(command, env, 20s);
    // Without its fail option curl exits with 0 even when the HTTP status is an error, so an
    // example may show a 404 and still get past this check. A failure here ends the test, while a
    // differing answer further down lets the remaining examples run.
    ASSERT_EQ(run.status, 0) << "curl failed: " << run.err;
    std::string answer = run.out;
    replace_all(answer, home.string(), kReadmeHome);
    // describe_profiles shows the profiles' URLs; the README names them, the test picks ports.
    replace_all(answer, "\"" + hs.url() + "/\"", "\"https://matrix.example.org/\"");
    // The surrounding quotes are part of the search, so only a complete JSON string is replaced
    // and not the start of a longer URL.
    replace_all(answer, "\"" + staging_url + "\"", "\"https://staging.example.org\"");
    // Session times are the daemon's; the examples show one fixed time.
    answer = std::regex_replace(answer, std::regex(R"("since":"[0-9T:Z-]{20}")"), R"("since":"2026-12-21T08:52:21Z")");
    // Drops one newline at most, because the expected text is joined without a final one. A second
    // newline would remain and show up as a difference.
    if (answer.ends_with('\n')) answer.pop_back();
    if (e.kind == AnswerKind::ExactBytes) {
      EXPECT_EQ(answer, e.answer);
    } else {
      // Parsing without exceptions yields a discarded value on bad input, so the failure message
      // can print the raw answer.
      const json got = json::parse(answer, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(got.is_discarded()) << "the answer is not JSON:\n" << answer;
      // Compares values, not text: blanks and the order of object members do not matter, while the
      // order of array elements does.
      EXPECT_EQ(got, json::parse(e.answer)) << "the daemon answered:\n" << got.dump(2);
    }
  }

  // The examples reached the homeserver only where the README says they do, and the one send
  // that took the fallback reply carried the admin token.
  const std::set<std::string> known = {
      "/_matrix/federation/v1/version", kClient + "/login", kClient + "/user_directory/search",
      kClient + "/register", kClient + "/publicRooms", kClient + "/joined_rooms",
      kOps + "/state", kOps + "/members", kLobby + "/messages"};
  // Runs after all examples, so it covers every request recorded up to that point.
  for (const auto& r : hs.requests()) {
    if (is_send(r)) {
      EXPECT_TRUE(has_admin_token(r)) << r.method << " " << r.target;
      EXPECT_EQ(r.json().value("msgtype", ""), "m.text");
    } else {
      // The lookup uses the path, because the target also carries the query, such as the history's
      // limit. The message prints the full target to help find the example that caused it.
      EXPECT_TRUE(known.count(r.path)) << "unexpected homeserver request: " << r.method << " " << r.target;
    }
  }
  // The secrets of the profile never reach the console or the log files.
  const std::string output = daemon.all_output();
  // Read after the last example, so output from the whole run is searched. The token is included
  // although it comes from the login reply and not from the profile.
  EXPECT_EQ(output.find(kAdminPassword), std::string::npos);
  EXPECT_EQ(output.find(kRegistrationToken), std::string::npos);
  EXPECT_EQ(output.find(kAdminToken), std::string::npos);
}

}  // namespace
}  // namespace roomwell::readme
