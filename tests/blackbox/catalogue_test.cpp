// The methods that need no homeserver, through the real binary: the acknowledged requests and
// their parameter checks, and get_config / update_config with the bytes of the file they use.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "shared_daemon.hpp"

namespace roomwell::blackbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replaces every "<default>" in `text` by `value`.
std::string substitute(std::string text, const std::string& value) {
  // With the value "/s", "a<default>b" becomes "a/sb" and the search goes on at index 3, just past
  // the inserted text. A value that itself held the mark would therefore not be expanded again,
  // and the loop ends.
  const std::string mark = "<default>";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

// Both arguments go into the request as they are, without escaping, so `params` must already be
// JSON text. ("delete_user", "[1]") gives
// {"jsonrpc":"2.0","id":1,"method":"delete_user","params":[1]}; a null `params` leaves the member
// out, which is a different request from "params":null. The fixed id is the one expect_answer
// looks for.
std::string call_body(const char* method, const char* params) {
  std::string body = std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + "\"";
  if (params != nullptr) body += std::string(",\"params\":") + params;
  return body + "}";
}

// What one call must answer: a result, or an error whose message is given whole or as a prefix
// (with parts the rest must hold).
struct Answer {
  const char* result = nullptr;  // JSON text; nullptr: an error is expected
  // Compared only when `result` is null; the same holds for the fields below.
  int code = 0;
  std::string message;
  // When set, `message` must be a proper prefix: expect_answer also wants at least one character
  // after it.
  bool prefix = false;
  // Each text may stand anywhere in the message, in any order.
  std::vector<std::string> contains = {};
};

// Keeps the pointer, not a copy, so the text must live as long as the case tables; string literals
// and constants at namespace scope do.
Answer ok(const char* result) { return {result, 0, "", false, {}}; }
Answer error(int code, std::string message) { return {nullptr, code, std::move(message), false, {}}; }
// An error whose message begins with `prefix`, holding every text of `contains` after it.
Answer error_prefix(int code, std::string prefix, std::vector<std::string> contains = {}) {
  // The null result is what marks this as an expected error; `true` turns the whole-message
  // comparison into the prefix one.
  return {nullptr, code, std::move(prefix), true, std::move(contains)};
}

// The ASSERT lines leave only this function, not the test that called it, so a caller still runs
// the checks that follow, such as the one on the configuration file.
void expect_answer(const HttpResponse& r, const Answer& want, const std::string& default_path) {
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  // With exceptions off, a body that is not JSON gives a discarded value, which fails the
  // is_object check below and prints the body instead of throwing out of the test.
  const json answer = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.body;
  // The null default makes a missing id an ordinary mismatch.
  EXPECT_EQ(answer.value("id", json()), json(1)) << r.body;
  if (want.result != nullptr) {
    EXPECT_FALSE(answer.contains("error")) << r.body;
    // JSON values are compared, so member order and spacing in the answer do not matter. The path
    // is put into the expected text before parsing and must need no JSON escape, or that parse
    // would throw.
    EXPECT_EQ(answer.value("result", json()), json::parse(substitute(want.result, default_path))) << r.body;
    return;
  }
  EXPECT_FALSE(answer.contains("result")) << r.body;
  // A missing code reads as 0, which no expected error in the tables uses, so it cannot pass for a
  // match.
  EXPECT_EQ(answer.value("/error/code"_json_pointer, 0), want.code) << r.body;
  const std::string message = answer.value("/error/message"_json_pointer, std::string("<none>"));
  if (want.prefix) {
    EXPECT_TRUE(message.starts_with(want.message)) << message;
    // The prefix "IO error: " alone would pass the check above; the strict comparison demands that
    // a reason follows it.
    EXPECT_GT(message.size(), want.message.size()) << "no reason after the prefix: " << message;
  } else {
    EXPECT_EQ(message, want.message);
  }
  for (const auto& part : want.contains) EXPECT_NE(message.find(part), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------------------
// Acknowledged requests: their parameter checks, and `true` without any homeserver. The only
// profile points at a closed port, so a method that tried to reach it could not answer true.

struct AckCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* method;
  const char* params;  // nullptr: no params member
  Answer answer;
};
// GoogleTest finds this overload by the argument's type and prints the case name in failure
// reports instead of the raw bytes of the struct.
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

// One daemon serves all cases of this suite, which is why the members are static: GoogleTest
// builds a new fixture object for each case, but calls the suite functions once.
class AcknowledgedMethods : public ::testing::TestWithParam<AckCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // The profile is written before the daemon is started on the same tree. Its name, "closed", is
    // also given explicitly by the enable_room_string case.
    write_profile(dir_->path() / "home", "closed",
                  "server_url = \"http://127.0.0.1:" + std::to_string(closed_loopback_port()) +
                      "\"\nusername = \"admin\"\npassword = \"pw\"\n");
    daemon_ = std::make_unique<Daemon>(dir_->path());
    // Only stored here; each case asserts it, so a daemon that did not come up fails the cases
    // with its own output in the message.
    listening_ = daemon_->wait_listening();
  }
  static void TearDownTestSuite() {
    // The daemon goes before the directory it was started on.
    daemon_.reset();
    dir_.reset();
  }
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline bool listening_ = false;
};

TEST_P(AcknowledgedMethods, Answer) {
  const auto& c = GetParam();
  ASSERT_TRUE(listening_) << daemon_->out() << daemon_->err();
  const HttpResponse r = rpc_post(daemon_->socket_path(), call_body(c.method, c.params));
  // The expected results here hold no "<default>", so there is no path to fill in.
  expect_answer(r, c.answer, "");
}

// These constants must stay above kAckCases: objects of one source file are initialized from top
// to bottom, and the table copies them.
const Answer kTrue = ok("true");
const Answer kMissingUser = error(-32602, "Missing user_id");
const Answer kMissingPassword = error(-32602, "Missing new_password");
const Answer kMissingRoom = error(-32602, "Missing room_id");
const Answer kNoProfile = error(-32000, "Profile not found: nope");

// A parameter of the wrong type gets the same answer as an absent one: a user_id of 5 or null
// gives "Missing user_id". An empty string counts as present. Params in array form are not read by
// position, so ["@u:x"] is also a missing user_id. With both parameters absent, reset_password
// names user_id, which fixes the order of its checks. An empty profile name is looked up like any
// other instead of falling back to the only profile, so the expected message ends right after
// "Profile not found: ".
const AckCase kAckCases[] = {
    {"delete_user_string", "delete_user", R"({"user_id":"@u:example.org"})", kTrue},
    {"delete_user_empty_string", "delete_user", R"({"user_id":""})", kTrue},
    {"delete_user_unknown_profile", "delete_user", R"({"user_id":"@u:x","profile":"nope"})", kNoProfile},
    {"reset_password_unknown_profile", "reset_password", R"({"user_id":"@u:x","new_password":"p","profile":"nope"})",
     kNoProfile},
    {"disable_room_unknown_profile", "disable_room", R"({"room_id":"!r:x","profile":"prod-typo"})",
     error(-32000, "Profile not found: prod-typo")},
    {"enable_room_unknown_profile", "enable_room", R"({"room_id":"!r:x","profile":""})",
     error(-32000, "Profile not found: ")},
    // The parameters are checked before the profile.
    {"delete_user_unknown_profile_no_user", "delete_user", R"({"profile":"nope"})", kMissingUser},
    {"delete_user_number", "delete_user", R"({"user_id":5})", kMissingUser},
    {"delete_user_null", "delete_user", R"({"user_id":null})", kMissingUser},
    {"delete_user_no_params", "delete_user", nullptr, kMissingUser},
    {"delete_user_array", "delete_user", R"(["@u:x"])", kMissingUser},
    {"delete_user_string_params", "delete_user", R"("@u:x")", kMissingUser},
    {"reset_password_both", "reset_password", R"({"user_id":"@u:x","new_password":"pw2"})", kTrue},
    {"reset_password_neither", "reset_password", R"({})", kMissingUser},
    {"reset_password_only_password", "reset_password", R"({"new_password":"pw2"})", kMissingUser},
    {"reset_password_numeric_password", "reset_password", R"({"user_id":"@u:x","new_password":1234})",
     kMissingPassword},
    {"reset_password_no_password", "reset_password", R"({"user_id":"@u:x"})", kMissingPassword},
    {"reset_password_array", "reset_password", R"(["@u:x","pw2"])", kMissingUser},
    {"disable_room_string", "disable_room", R"({"room_id":"!r:x"})", kTrue},
    {"disable_room_array", "disable_room", R"(["!r:x"])", kMissingRoom},
    {"disable_room_object_id", "disable_room", R"({"room_id":{}})", kMissingRoom},
    {"disable_room_no_params", "disable_room", nullptr, kMissingRoom},
    {"enable_room_string", "enable_room", R"({"room_id":"!r:x","profile":"closed"})", kTrue},
    {"enable_room_array", "enable_room", R"(["!r:x"])", kMissingRoom},
    {"enable_room_boolean_id", "enable_room", R"({"room_id":true})", kMissingRoom},
    {"enable_room_user_id_only", "enable_room", R"({"user_id":"@u:x"})", kMissingRoom},
};

// Gives names such as Socket/AcknowledgedMethods.Answer/delete_user_string, which can be used in a
// test filter.
INSTANTIATE_TEST_SUITE_P(Socket, AcknowledgedMethods, ::testing::ValuesIn(kAckCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// The configuration file of the shared daemon, set up afresh before every case.

enum class Place {
  NoCfgDir,   // $HOME/tavro/cfg does not exist
  File,       // the file holds `text`
  Directory,  // a directory (holding one file) stands where the file belongs
};

struct Setup {
  Place place = Place::NoCfgDir;
  // Used only with Place::File; the empty default then means an empty file, not a missing one.
  std::string text = {};
};

// Taken from the daemon's own home, so the tests look at the tree that daemon works in and not at
// that of the user running them.
fs::path cfg_dir(const Daemon& daemon) { return daemon.home() / "tavro" / "cfg"; }
fs::path config_file(const Daemon& daemon) { return cfg_dir(daemon) / "tavro_roomwell.toml"; }

void prepare(const Daemon& daemon, const Setup& setup) {
  // The daemon keeps running between cases, so whatever the previous case left must go first. A
  // directory that does not exist is no error here. After this, write_file has to create the
  // parent directories again.
  fs::remove_all(cfg_dir(daemon));
  switch (setup.place) {
    case Place::NoCfgDir:
      break;
    case Place::File:
      write_file(config_file(daemon), setup.text);
      break;
    case Place::Directory:
      // The file name itself becomes a directory, and the entry in it keeps it non-empty, so a
      // rename of a regular file onto it fails.
      write_file(config_file(daemon) / "keep", "kept\n");
      break;
  }
}

// Names directly below `dir`.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  // With the error code, a directory that cannot be opened gives an empty set, so the caller's
  // comparison fails with a readable difference instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

// After a case: the file holds `file` (nullopt: nothing at that path), or the directory placed
// there is left as it was; nothing else is in the cfg directory.
void expect_cfg_state(const Daemon& daemon, const Setup& setup, const std::optional<std::string>& file,
                      const std::string& default_path) {
  const fs::path path = config_file(daemon);
  // `file` is not looked at in this branch: what must remain is fixed by prepare.
  if (setup.place == Place::Directory) {
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(entries(path), std::set<std::string>{"keep"});
    EXPECT_EQ(read_file(path / "keep"), "kept\n");
    // A temporary file left beside the target would show up as a second name.
    EXPECT_EQ(entries(cfg_dir(daemon)), std::set<std::string>{"tavro_roomwell.toml"});
    return;
  }
  if (!file) {
    // Stricter than a missing file: a call that saves nothing must not even have created the
    // directory.
    EXPECT_FALSE(fs::exists(cfg_dir(daemon))) << "the cfg directory was created";
    return;
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  // The bytes are compared, not the parsed values, so key order, spacing and the final newline all
  // count. Text without "<default>" is compared as it stands.
  EXPECT_EQ(read_file(path), substitute(*file, default_path));
  EXPECT_EQ(entries(cfg_dir(daemon)), std::set<std::string>{"tavro_roomwell.toml"});
}

// The default socket path as the daemon's files spell it: its own socket, from the HOME it was
// given.
std::string default_socket_path(const Daemon& daemon) {
  const std::string path = (daemon.home() / "tavro/var/sockets/tavro_roomwell/rpc.sock").string();
  // Ties the path spelled out above to the socket the test really connects to; if the two
  // differed, the expected defaults would be wrong as well.
  EXPECT_EQ(daemon.socket_path().string(), path);
  return path;
}

// The default path as a TOML basic string and as a JSON string: the temporary tree's name has
// no character that needs an escape.
constexpr const char* kDefaultLine = "server_socket_path = \"<default>\"\n";

// --- get_config

struct GetCase {
  const char* name;
  Setup setup;
  Answer answer;
};
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

// Takes the shared daemon for the length of the suite. The cases depend on prepare alone for their
// starting state, so they can run in any order or singly.
class GetConfig : public ::testing::TestWithParam<GetCase> {
 protected:
  static void SetUpTestSuite() { SharedDaemon::start(); }
  static void TearDownTestSuite() { SharedDaemon::stop(); }
};

TEST_P(GetConfig, Answer) {
  const auto& c = GetParam();
  Daemon* daemon = SharedDaemon::get();
  // Stops the case before the pointer is used below.
  ASSERT_NE(daemon, nullptr);
  const std::string default_path = default_socket_path(*daemon);
  // The file is put in place while the daemon is already running, so the cases also require that
  // it is read at the call and not just at startup.
  prepare(*daemon, c.setup);

  const HttpResponse r = rpc_post(daemon->socket_path(), call_body("get_config", nullptr));
  expect_answer(r, c.answer, default_path);
  // Reading changes nothing, and creates nothing when there is no file.
  expect_cfg_state(*daemon, c.setup, c.setup.place == Place::File ? std::optional(c.setup.text) : std::nullopt,
                   default_path);
}

// Expected both without a file and with one that sets neither key.
const char* const kDefaults = R"({"server_socket_path":"<default>","ui_port":3790})";
const Answer kConfigError = error_prefix(-32000, "Configuration error: ");

// Each key falls back separately: "ui_port = 8080" alone keeps the default path. Ports 0 and 65535
// are accepted, 65536 and -1 are not. Unknown keys and tables are ignored. Content that is read
// but does not fit gives "Configuration error: ", with a line number checked in some cases; a byte
// that is not UTF-8, or a directory in the file's place, gives "IO error: ". In both_escaped, the
// C++ literal holds the TOML text "/x/\"q\"\\b.sock", which stands for /x/"q"\b.sock.
const GetCase kGetCases[] = {
    {"no_file", {Place::NoCfgDir}, ok(kDefaults)},
    {"port_only", {Place::File, "ui_port = 8080\n"}, ok(R"({"server_socket_path":"<default>","ui_port":8080})")},
    {"path_only", {Place::File, "server_socket_path = \"/run/a b.sock\"\n"},
     ok(R"({"server_socket_path":"/run/a b.sock","ui_port":3790})")},
    {"both_escaped", {Place::File, "ui_port = 0\nserver_socket_path = \"/x/\\\"q\\\"\\\\b.sock\"\n"},
     ok(R"({"server_socket_path":"/x/\"q\"\\b.sock","ui_port":0})")},
    {"empty_file", {Place::File, ""}, ok(kDefaults)},
    {"comment_only", {Place::File, "# ui_port = 1\n"}, ok(kDefaults)},
    {"extra_key_ignored", {Place::File, "ui_port = 65535\nextra = [1, 2]\n[table]\nx = 1\n"},
     ok(R"({"server_socket_path":"<default>","ui_port":65535})")},
    {"string_port", {Place::File, "ui_port = \"8080\"\n"},
     error_prefix(-32000, "Configuration error: ", {"`ui_port`", "line 1, column "})},
    {"port_above_range", {Place::File, "ui_port = 65536\n"}, kConfigError},
    {"negative_port", {Place::File, "ui_port = -1\n"}, kConfigError},
    {"path_number", {Place::File, "server_socket_path = 5\n"}, kConfigError},
    {"not_toml", {Place::File, "ui_port = \n"}, error_prefix(-32000, "Configuration error: ", {"line 1"})},
    {"error_on_second_line", {Place::File, "ui_port = 1\nserver_socket_path = \"x\n"},
     error_prefix(-32000, "Configuration error: ", {"line 2"})},
    {"not_utf8", {Place::File, "server_socket_path = \"\xff\"\n"}, error_prefix(-32000, "IO error: ")},
    {"directory_in_place", {Place::Directory}, error_prefix(-32000, "IO error: ")},
};

// Names need to be unique only within one suite, so directory_in_place can appear in this table
// and in the next.
INSTANTIATE_TEST_SUITE_P(Socket, GetConfig, ::testing::ValuesIn(kGetCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- update_config

struct UpdateCase {
  const char* name;
  Setup setup;
  // A case that expects a result must give params, since the test parses this text again to work
  // out what get_config should return.
  const char* params;  // nullptr: no params member
  Answer answer;
  std::optional<std::string> file;  // bytes afterwards; nullopt: no file
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateConfig : public ::testing::TestWithParam<UpdateCase> {
 protected:
  static void SetUpTestSuite() { SharedDaemon::start(); }
  static void TearDownTestSuite() { SharedDaemon::stop(); }
};

TEST_P(UpdateConfig, FileAfterwards) {
  const auto& c = GetParam();
  Daemon* daemon = SharedDaemon::get();
  ASSERT_NE(daemon, nullptr);
  const std::string default_path = default_socket_path(*daemon);
  // The steps depend on their order: set the starting state, call, check the answer, check the
  // bytes, and only then ask the daemon to read the file back.
  prepare(*daemon, c.setup);

  const HttpResponse r = rpc_post(daemon->socket_path(), call_body("update_config", c.params));
  expect_answer(r, c.answer, default_path);
  expect_cfg_state(*daemon, c.setup, c.file, default_path);

  // The daemon keeps its socket whatever path was stored, and get_config reads back what was
  // written.
  if (c.answer.result != nullptr && c.file) {
    // Sent to the same socket as before, even when the call has just stored another path.
    const HttpResponse again = rpc_post(daemon->socket_path(), call_body("get_config", nullptr));
    ASSERT_EQ(again.error, "");
    const json answer = json::parse(again.body, nullptr, false);
    json sent = json::parse(c.params);
    // The record wrapped in `config`, as the OpenRPC document declares it.
    if (sent.is_object() && sent.contains("config") && sent["config"].is_structured() && !sent.contains("ui_port") &&
        !sent.contains("server_socket_path")) {
      // {"config":{"ui_port":4001,"server_socket_path":"/w.sock"},"profile":"x"} is reduced to the
      // inner record. With {"config":4000} this step is skipped, because a number is not
      // structured; the outer object then stays, and the lookups below find neither key.
      sent = json(sent["config"]);
    }
    json want = sent;
    if (sent.is_array()) {
      // The array form is positional, port first: [5000,"/x/y.sock"] becomes an object with both
      // members, and [5001] one with the port alone.
      want = json::object();
      if (!sent.empty()) want["ui_port"] = sent[0];
      if (sent.size() > 1) want["server_socket_path"] = sent[1];
    }
    // A member that was not sent must read back as its default, not as the seeded value: after
    // {"server_socket_path":"/p.sock"} the port is 3790, not 1234.
    EXPECT_EQ(answer.value("/result/ui_port"_json_pointer, json()), want.value("ui_port", json(3790))) << again.body;
    EXPECT_EQ(answer.value("/result/server_socket_path"_json_pointer, json()),
              want.value("server_socket_path", json(default_path)))
        << again.body;
  }
}

// Both values differ from the defaults and from what the cases send, so the bytes afterwards show
// whether the old file was kept, replaced or merged.
const std::string kSeed = "ui_port = 1234\nserver_socket_path = \"/seed.sock\"\n";
const Setup kSeeded{Place::File, kSeed};
// The writer's layout: port first, then path. The mark in kDefaultLine is filled in by
// expect_cfg_state.
const std::string kDefaultFile = std::string("ui_port = 3790\n") + kDefaultLine;

// The description is compared to its last character, so a change in the wording of the daemon's
// errors fails these cases.
Answer invalid_config(const std::string& description) { return error(-32602, "Invalid config: " + description); }

// An update replaces the whole record and does not merge: over the seed, {"ui_port":4000} gives
// port 4000 with the default path, and extra keys of the old file are gone. A refused call leaves
// the seed byte for byte. The `config` wrapper counts only when no record member stands beside it:
// {"config":{"server_socket_path":"/q.sock"},"ui_port":4003} stores 4003 and the default path,
// ignoring /q.sock. The range check applies in every form, so 70000 is refused as a member, inside
// `config` and in an array.
const UpdateCase kUpdateCases[] = {
    {"object_port_only_creates_directories", {Place::NoCfgDir}, R"({"ui_port":4000})", ok("true"),
     std::string("ui_port = 4000\n") + kDefaultLine},
    {"object_replaces_old_file", kSeeded, R"({"ui_port":4000})", ok("true"), std::string("ui_port = 4000\n") + kDefaultLine},
    {"object_path_only_resets_port", kSeeded, R"({"server_socket_path":"/p.sock"})", ok("true"),
     "ui_port = 3790\nserver_socket_path = \"/p.sock\"\n"},
    {"object_both_and_extra_member", kSeeded, R"({"ui_port":0,"server_socket_path":"/a.sock","other":1})", ok("true"),
     "ui_port = 0\nserver_socket_path = \"/a.sock\"\n"},
    {"empty_object_writes_defaults", kSeeded, "{}", ok("true"), kDefaultFile},
    {"path_with_quote_and_backslash", kSeeded, R"({"ui_port":65535,"server_socket_path":"/x/\"q\"\\b.sock"})", ok("true"),
     "ui_port = 65535\nserver_socket_path = \"/x/\\\"q\\\"\\\\b.sock\"\n"},
    {"extra_key_in_file_dropped", {Place::File, "ui_port = 8080\nextra = \"kept?\"\n"},
     R"({"server_socket_path":"/s.sock"})", ok("true"), "ui_port = 3790\nserver_socket_path = \"/s.sock\"\n"},
    {"array_form", kSeeded, R"([5000,"/x/y.sock"])", ok("true"), "ui_port = 5000\nserver_socket_path = \"/x/y.sock\"\n"},
    {"short_array", kSeeded, "[5001]", ok("true"), std::string("ui_port = 5001\n") + kDefaultLine},
    // The wrapping the OpenRPC document declares: the record is the `config` member.
    {"wrapped_port_only", kSeeded, R"({"config":{"ui_port":4000}})", ok("true"),
     std::string("ui_port = 4000\n") + kDefaultLine},
    {"wrapped_both_and_extra_member", kSeeded,
     R"({"config":{"ui_port":4001,"server_socket_path":"/w.sock"},"profile":"x"})", ok("true"),
     "ui_port = 4001\nserver_socket_path = \"/w.sock\"\n"},
    {"wrapped_array", kSeeded, R"({"config":[4002,"/wa.sock"]})", ok("true"),
     "ui_port = 4002\nserver_socket_path = \"/wa.sock\"\n"},
    {"wrapped_empty_object_writes_defaults", kSeeded, R"({"config":{}})", ok("true"), kDefaultFile},
    {"wrapped_port_out_of_range", kSeeded, R"({"config":{"ui_port":70000}})",
     invalid_config("invalid value: integer `70000`, expected u16"), kSeed},
    {"wrapped_array_too_long", kSeeded, R"({"config":[1,"/a.sock",3]})",
     invalid_config("invalid length 3, expected fewer elements in array"), kSeed},
    // Every other form reads params itself, as before.
    {"config_beside_a_record_member", kSeeded, R"({"config":{"ui_port":4000},"server_socket_path":"/p.sock"})",
     ok("true"), "ui_port = 3790\nserver_socket_path = \"/p.sock\"\n"},
    {"config_beside_port", kSeeded, R"({"config":{"server_socket_path":"/q.sock"},"ui_port":4003})", ok("true"),
     std::string("ui_port = 4003\n") + kDefaultLine},
    {"config_not_a_record_saves_defaults", kSeeded, R"({"config":4000})", ok("true"), kDefaultFile},
    {"config_string_saves_defaults", kSeeded, R"({"config":"{\"ui_port\":4000}"})", ok("true"), kDefaultFile},
    {"array_too_long", kSeeded, R"([5000,"/x/y.sock",1])",
     invalid_config("invalid length 3, expected fewer elements in array"), kSeed},
    {"port_65536", kSeeded, R"({"ui_port":65536})", invalid_config("invalid value: integer `65536`, expected u16"),
     kSeed},
    {"port_minus_one", kSeeded, R"({"ui_port":-1})", invalid_config("invalid value: integer `-1`, expected u16"),
     kSeed},
    {"port_fraction", kSeeded, R"({"ui_port":2.5})",
     invalid_config("invalid type: floating point `2.5`, expected u16"), kSeed},
    {"port_in_array_out_of_range", kSeeded, "[70000]", invalid_config("invalid value: integer `70000`, expected u16"),
     kSeed},
    {"path_number", kSeeded, R"({"server_socket_path":1})",
     invalid_config("invalid type: integer `1`, expected a string"), kSeed},
    {"no_params", kSeeded, nullptr, invalid_config("invalid type: null, expected struct RoomwellConfig"), kSeed},
    {"no_params_no_directory", {Place::NoCfgDir}, nullptr,
     invalid_config("invalid type: null, expected struct RoomwellConfig"), std::nullopt},
    {"string_params", kSeeded, R"("x")", invalid_config("invalid type: string \"x\", expected struct RoomwellConfig"),
     kSeed},
    // The new file cannot take the place of a non-empty directory: the save fails, the directory
    // stays as it was and no temporary file is left beside it.
    {"directory_in_place", {Place::Directory}, R"({"ui_port":4000})", error_prefix(-32000, "IO error: "),
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Socket, UpdateConfig, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace roomwell::blackbox
