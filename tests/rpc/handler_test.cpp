// The production path (handle_rpc_text) on every case, each answer also compared byte for byte
// with the reference path: the full envelope reader and nlohmann's dump of the answer object.
#include "roomwell/rpc/handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "methods.hpp"
#include "reference.hpp"
#include "roomwell/logging/test_capture.hpp"
#include "roomwell/profile/config.hpp"

namespace roomwell::rpc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  // A null `value` removes the variable for the life of the object instead of setting it to an
  // empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed again. A
    // variable that was set to "" gets "" back.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back a second time, possibly over a value set in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
  // object; the string literals passed in this test do.
  const char* name_;
  std::optional<std::string> old_;
};

std::filesystem::path make_temp_home() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and `pattern`
  // itself holds the name of the new directory afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "rpc_test_home_XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

// A loopback port with nothing listening: connections to it are refused at once.
std::string closed_port_url() {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The number has to be read before close(), since a
  // closed acceptor has no local endpoint.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

// Gives each test its own home directory, service state and event loop. HOME points into the
// temporary directory and TAVRO_SOCKET_DIR is unset before the state is built, so configuration
// left on the machine running the tests does not leak into the answers. run() drives one
// coroutine, call_text() uses it for the production path, and call() adds the comparison with the
// reference path.
class HandleRpc : public ::testing::Test {
 protected:
  HandleRpc()
      : home_dir_(make_temp_home()),
        home_("HOME", home_dir_.c_str()),
        socket_dir_("TAVRO_SOCKET_DIR", nullptr),
        pool_(1) {
    // Both profiles point at a port that refuses connections, so a method that does try its
    // homeserver fails quickly instead of waiting for a timeout. "b" is listed before "a" on
    // purpose: the tests expect ["a","b"] and "a" as the default, so the order must come from the
    // names and not from this list.
    const std::string url = closed_port_url();
    profile::ProfileTable profiles{
        {"b", {url, "", "", std::nullopt}},
        {"a", {url, "", "", std::nullopt}},
    };
    state_ = std::make_shared<ServiceState>(std::move(profiles), matrix::start_curl_driver(), pool_.get_executor());
  }

  ~HandleRpc() override {
    // Waits for work still running on the pool before the directory below it is deleted. This body
    // runs before the members are destroyed, so HOME still names the temporary directory until
    // ScopedEnv restores it afterwards.
    pool_.join();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(home_dir_, ec);
  }

  // Runs `coroutine` to its end (bounded); nullopt when it threw or did not end.
  template <typename T>
  std::optional<T> run(asio::awaitable<T> coroutine, std::string_view body) {
    std::optional<T> out;
    bool threw = false;
    // When the coroutine throws, asio still passes a value, a default-constructed T, so `value`
    // may be used only if `e` is empty. `out` then stays empty and the caller gets nullopt.
    asio::co_spawn(io_, std::move(coroutine), [&](std::exception_ptr e, T value) {
      if (e) {
        threw = true;
      } else {
        out = std::move(value);
      }
    });
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this restart. call() depends on it, because it runs two coroutines one after the
    // other on the same io_.
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
    // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. The failure is recorded and the caller goes on with nullopt.
    EXPECT_FALSE(threw) << body;
    EXPECT_TRUE(out.has_value()) << "no answer before the deadline: " << body.substr(0, 200);
    return out;
  }

  // The production answer alone.
  std::string call_text(std::string_view body, HeaderList headers = {}) {
    // With no answer the result is an empty string, which matches none of the expected answers, so
    // the calling test fails on its own comparison too.
    return run(handle_rpc_text(state_, std::move(headers), std::string(body)), body).value_or(std::string());
  }

  // The production answer, checked against the reference path's bytes.
  std::string call(std::string_view body) {
    // Both paths run on the same state, production first, so a method with an effect takes effect
    // twice. A body passed here must therefore get the same answer the second time, as
    // update_config does when it writes the same values again. No headers are passed on either
    // path.
    std::string text = call_text(body);
    auto reference = run(handle_rpc(state_, {}, std::string(body)), body);
    EXPECT_EQ(text, reference ? reference_text(*reference) : std::string("<no reference answer>"))
        << "production and reference disagree on " << body.substr(0, 200);
    return text;
  }

  // Members are initialised in the order they are declared, and home_ takes its value from
  // home_dir_, so home_dir_ must stay above it. state_ is declared last and thus destroyed first,
  // while the pool whose executor it was given still exists.
  std::filesystem::path home_dir_;
  ScopedEnv home_;
  ScopedEnv socket_dir_;
  asio::io_context io_;
  asio::thread_pool pool_;
  std::shared_ptr<ServiceState> state_;
};

// Builds the expected answer by hand, with the keys in the alphabetical order in which nlohmann
// writes an object. `message` is plain text and gets quoted and escaped here, whereas `id` is
// pasted in as it is and must already be JSON: the string id a is passed as "a" with its quotes.
std::string error_text(int code, std::string_view message, std::string_view id = "null") {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + json(std::string(message)).dump() +
         R"(},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
}

// Both arguments are pasted in as JSON text without any escaping, so they must be spelled in the
// compact form of the answer: result_text("true", "1") gives
// {"id":1,"jsonrpc":"2.0","result":true}.
std::string result_text(std::string_view result, std::string_view id = "null") {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

// nested(2) is [[]]; the innermost array is empty, so the nesting depth equals `levels`.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Case {
  const char* name;
  std::string body;
  std::string response;  // the whole compact answer
};

TEST_F(HandleRpc, EnvelopeFaults) {
  // With nothing but '[' from column 1, the 128th bracket stands at column 128. The same text is
  // expected for 128 levels, for 100000 levels and for input that never closes, because reading
  // stops at the first bracket beyond the limit.
  const std::string kDeep = "Parse error: parse error at line 1, column 128: nesting too deep (more than 127 levels)";
  const Case cases[] = {
      {"empty body", "",
       error_text(-32700, "Parse error: parse error at line 1, column 1: syntax error while parsing value - "
                          "unexpected end of input; expected '[', '{', or a literal")},
      {"blank body", "  \n",
       error_text(-32700, "Parse error: parse error at line 2, column 1: syntax error while parsing value - "
                          "unexpected end of input; expected '[', '{', or a literal")},
      {"127 nested arrays", nested(127), error_text(-32601, "Method not found: ")},
      {"128 nested arrays", nested(128), error_text(-32700, kDeep)},
      {"100000 nested arrays", nested(100000), error_text(-32700, kDeep)},
      {"unclosed deep input", std::string(100000, '['), error_text(-32700, kDeep)},
      {"depth fault on a later line", "{\"a\":\n" + std::string(200, '['),
       error_text(-32700, "Parse error: parse error at line 2, column 127: nesting too deep (more than 127 levels)")},
      {"brackets inside strings do not nest", R"(["[{\"[", )" + nested(127),
       error_text(-32700, "Parse error: parse error at line 1, column " + std::to_string(10 + 127) +
                              ": nesting too deep (more than 127 levels)")},
      {"earlier syntax fault wins", "[1 2" + std::string(500, '['),
       error_text(-32700, "Parse error: parse error at line 1, column 4: syntax error while parsing array - "
                          "unexpected number literal; expected ']'")},
      {"trailing second value", R"({"method":"list_profiles","id":1} {})",
       error_text(-32700, "Parse error: parse error at line 1, column 35: syntax error while parsing value - "
                          "unexpected '{'; expected end of input")},
      {"batch", R"([{"jsonrpc":"2.0","method":"health","id":1}])", error_text(-32601, "Method not found: ")},
      {"string body", R"("list_profiles")", error_text(-32601, "Method not found: ")},
      {"method not a string", R"({"method":7,"id":"a"})", error_text(-32601, "Method not found: ", R"("a")")},
      {"no method", R"({"id":3})", error_text(-32601, "Method not found: ", "3")},
      {"wrong case", R"({"method":"Health","id":1})", error_text(-32601, "Method not found: Health", "1")},
      {"trailing blank in name", R"({"method":"health ","id":1})", error_text(-32601, "Method not found: health ", "1")},
      {"notification", R"({"method":"list_profiles"})", result_text(R"(["a","b"])")},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","method":"list_profiles","id":2})", result_text(R"(["a","b"])", "2")},
      {"jsonrpc number", R"({"jsonrpc":2,"method":"list_profiles","id":2})", result_text(R"(["a","b"])", "2")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.body), c.response) << c.name;
}

TEST_F(HandleRpc, IdEchoedUnchanged) {
  // Each id is spelled exactly as the compact dump writes it, since it also serves as the expected
  // text. 18446744073709551615 would lose digits if it passed through a double, and 1.5 must keep
  // its fraction.
  const char* ids[] = {"null", "0", "-3", "18446744073709551615", "1.5", "\"a\"", "\"\"", R"({"k":[1,{"z":null}]})",
                       "[1,\"x\",[]]", "true", "false", "{}"};
  for (const char* id : ids) {
    // The id is checked in a result and, below, in an error, because the two answers put it in
    // different places.
    EXPECT_EQ(call(std::string(R"({"method":"list_profiles","id":)") + id + "}"),
              result_text(R"(["a","b"])", id));
    EXPECT_EQ(call(std::string(R"({"method":"nope","id":)") + id + "}"),
              error_text(-32601, "Method not found: nope", id));
  }
}

// Bodies at the edges of the two fast paths: what the quick reader must decline (escapes, bytes
// outside printable ASCII, fractions, exponents, 19 digits, leading zeros) and what the text
// writer hands to the serializer (non-ASCII and invalid UTF-8 in messages, floats). call()
// compares each answer with the reference.
TEST_F(HandleRpc, FastPathsAgreeWithTheReference) {
  // No expected answers are listed: a case fails only if the two paths differ or one gives no
  // answer. The order matters for the configuration cases, because get_config reads back the path
  // with non-ASCII characters that the update before it stored. The last two cases straddle the
  // depth limit: the outer object plus 126 arrays makes 127 levels, and plus 127 arrays makes 128.
  const std::string cases[] = {
      R"({"method":"list_profiles","id":-0})",
      R"({"method":"list_profiles","id":007})",
      R"({"method":"list_profiles","id":123456789012345678})",
      R"({"method":"list_profiles","id":1234567890123456789})",
      R"({"method":"list_profiles","id":-9223372036854775808})",
      R"({"method":"list_profiles","id":1e2})",
      R"({"method":"list_profiles","id":1.0})",
      R"({"method":"list_profiles","id":"caf\u00e9"})",
      "{\"method\":\"list_profiles\",\"id\":\"caf\xC3\xA9\"}",
      R"({"method":"list_\u0070rofiles","id":1})",
      R"({"method":"nope\u0000\u001f\u007f","id":"\ud83d\ude00"})",
      "{\"method\":\"nope\xC3\xA9\",\"id\":1}",
      "{\"method\":\"nope\xFF\",\"id\":1}",  // invalid UTF-8: a parse error quoting the byte
      "\xEF\xBB\xBF{\"method\":\"list_profiles\",\"id\":1}",
      " \t\r\n{ \"id\" : 1 , \"method\" : \"list_profiles\" } \n",
      R"({"method":"list_profiles","id":1,"id":[1,{"a":"b\"}"}]})",
      R"({"method":"list_profiles","id":{"k":[true,false,null,2.5e-3,"x"]}})",
      R"({"method":"list_profiles","params":[1,2],"x":"\n","id":2})",
      R"({"method":"list_profiles","params":{"a":[}]}})",
      R"({"method":"list_profiles","id":1,})",
      R"({"method":"list_profiles","id":tru})",
      R"({"method":"list_profiles","id":01})",
      R"({"method":"list_profiles","id":-})",
      R"({"method":"list_profiles","id":1})" "x",
      R"({"method":"update_config","params":{"ui_port":1e400},"id":1})",
      R"({"method":"update_config","params":{"ui_port":2.5},"id":1})",
      R"({"method":"update_config","params":{"server_socket_path":"/tmp/\u00e9\ud83d\ude00.sock"},"id":1})",
      R"({"method":"get_config","id":1})",
      "{\"method\":\"delete_user\",\"params\":{\"user_id\":\"\xE2\x80\x94\"},\"id\":\"\\u2014\"}",
      R"({"method":"create_user","params":{"username":"\u00e9","password":1.5},"id":1})",
      "{\"method\":\"list_profiles\",\"id\":1}" + std::string(300, ' '),
      "{\"method\":\"list_profiles\",\"params\":" + nested(126) + ",\"id\":1}",
      "{\"method\":\"list_profiles\",\"params\":" + nested(127) + ",\"id\":1}",
  };
  for (const auto& body : cases) call(body);
}

// These methods answer true although nothing listens at the profile's URL, so the acknowledgement
// does not depend on a homeserver. A parameter that is absent, null or of the wrong type gives the
// same "Missing" error, as do params given as an array or a string. user_id is checked before
// new_password, so with neither present only user_id is named.
TEST_F(HandleRpc, AcknowledgedMethodsCheckTheirParameters) {
  const Case cases[] = {
      {"delete_user", R"({"method":"delete_user","params":{"user_id":"@u:x"},"id":1})", result_text("true", "1")},
      {"delete_user array params", R"({"method":"delete_user","params":["@u:x"],"id":1})",
       error_text(-32602, "Missing user_id", "1")},
      {"delete_user numeric id", R"({"method":"delete_user","params":{"user_id":5},"id":1})",
       error_text(-32602, "Missing user_id", "1")},
      {"delete_user no params", R"({"method":"delete_user","id":1})", error_text(-32602, "Missing user_id", "1")},
      {"reset_password", R"({"method":"reset_password","params":{"user_id":"@u:x","new_password":"pw"},"id":1})",
       result_text("true", "1")},
      {"reset_password neither", R"({"method":"reset_password","params":{},"id":1})",
       error_text(-32602, "Missing user_id", "1")},
      {"reset_password numeric password",
       R"({"method":"reset_password","params":{"user_id":"@u:x","new_password":123},"id":1})",
       error_text(-32602, "Missing new_password", "1")},
      {"reset_password array", R"({"method":"reset_password","params":["@u:x","pw"],"id":1})",
       error_text(-32602, "Missing user_id", "1")},
      {"disable_room", R"({"method":"disable_room","params":{"room_id":"!r:x"},"id":1})", result_text("true", "1")},
      {"disable_room null", R"({"method":"disable_room","params":{"room_id":null},"id":1})",
       error_text(-32602, "Missing room_id", "1")},
      {"enable_room", R"({"method":"enable_room","params":{"room_id":"!r:x"},"id":1})", result_text("true", "1")},
      // A profile that is not loaded is an error, not an acknowledgement.
      {"enable_room unknown profile", R"({"method":"enable_room","params":{"room_id":"!r:x","profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
      {"enable_room string params", R"({"method":"enable_room","params":"!r:x","id":1})",
       error_text(-32602, "Missing room_id", "1")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.body), c.response) << c.name;
}

// The profile "lab" does not exist, so "Profile not found" shows that a call got past its
// parameter checks, without any connection being tried. When the parameters and the profile are
// both wrong, the parameter error (-32602) comes first, as the create_user case without a password
// shows.
TEST_F(HandleRpc, HomeserverMethodsCheckParametersBeforeAnyRequest) {
  // The two length errors differ in kind: create_user wants four elements and refuses three as too
  // few, while send_message refuses three as too many.
  const Case cases[] = {
      {"create_user admin not a boolean",
       R"({"method":"create_user","params":{"username":"u","password":"p","admin":"yes"},"id":1})",
       error_text(-32602, "Invalid params: invalid type: string \"yes\", expected a boolean", "1")},
      {"create_user without admin gets past the parameters",
       R"({"method":"create_user","params":{"username":"u","password":"p","profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
      {"create_user three elements", R"({"method":"create_user","params":["u","p",null],"id":1})",
       error_text(-32602, "Invalid params: invalid length 3, expected struct CreateUserRequest with 4 elements", "1")},
      {"create_user bad params, unknown profile",
       R"({"method":"create_user","params":{"username":"u","profile":"lab"},"id":1})",
       error_text(-32602, "Invalid params: missing field `password`", "1")},
      {"create_user unknown profile",
       R"({"method":"create_user","params":{"username":"u","password":"p","admin":false,"profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
      {"send_message without params", R"({"method":"send_message","id":1})",
       error_text(-32602, "Invalid params: invalid type: null, expected struct SendMessageRequest", "1")},
      {"send_message long array", R"({"method":"send_message","params":["!r:x","hi",1],"id":1})",
       error_text(-32602, "Invalid params: invalid length 3, expected fewer elements in array", "1")},
      {"get_messages without room_id", R"({"method":"get_messages","params":{"limit":5},"id":1})",
       error_text(-32602, "Missing room_id", "1")},
      {"get_messages numeric room_id", R"({"method":"get_messages","params":{"room_id":1},"id":1})",
       error_text(-32602, "Missing room_id", "1")},
      {"health unknown profile", R"({"method":"health","params":{"profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
      {"list_users unknown profile", R"({"method":"list_users","params":{"profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
      {"list_rooms unknown profile", R"({"method":"list_rooms","params":{"profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
      {"send_message unknown profile",
       R"({"method":"send_message","params":{"room_id":"!r:x","body":"b","profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
      {"get_messages unknown profile", R"({"method":"get_messages","params":{"room_id":"!r:x","profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
      {"server_stats unknown profile", R"({"method":"server_stats","params":{"profile":"lab"},"id":1})",
       error_text(-32000, "Profile not found: lab", "1")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.body), c.response) << c.name;
}

TEST_F(HandleRpc, ProfileSelection) {
  // Anything but a string in `profile` falls back to the first loaded name. A string is returned
  // as it stands, even when it is empty or names no loaded profile, so finding out that a profile
  // does not exist is left to the caller.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "a"},
      {"{}", "a"},
      {R"({"profile":5})", "a"},
      {R"({"profile":null})", "a"},
      {R"(["b"])", "a"},
      {R"({"profile":"b"})", "b"},
      {R"({"profile":""})", ""},
      {R"({"profile":"lab"})", "lab"},
  };
  for (const auto& [params, name] : cases) EXPECT_EQ(resolve_profile_name(*state_, json::parse(params)), name) << params;

  // With no profiles loaded the name is still "local", although no such profile exists in the
  // table.
  ServiceState empty({}, matrix::start_curl_driver(), pool_.get_executor());
  EXPECT_EQ(resolve_profile_name(empty, json()), "local");
  EXPECT_TRUE(profile_names(empty).empty());
  EXPECT_EQ(profile_names(*state_), (std::vector<std::string>{"a", "b"}));

  // End to end: absent, null and ignored `profile` all reach the first profile, and a homeserver
  // that refuses the connection is reported as unreachable, not as a failure.
  const std::string down =
      R"({"healthy":false,"profile":"a","server_name":null,"server_reachable":false,"version":null})";
  // The closed port makes the health check fail at the connection. The answer is still a result
  // and not an error, with null for what only the homeserver could have told.
  for (const char* body : {R"({"method":"health","id":1})", R"({"method":"health","params":null,"id":1})",
                           R"({"method":"health","params":{"profile":5},"id":1})"}) {
    EXPECT_EQ(call(body), result_text(down, "1")) << body;
  }
}

TEST_F(HandleRpc, ConfigRoundTrip) {
  // The default path is taken from default_config() under the fixture's environment instead of
  // being spelled out, while the default port 3790 is pinned as a literal below.
  const std::string default_path = profile::default_config().server_socket_path;
  const std::string quoted_default = json(default_path).dump();
  // `quoted_path` must already be a JSON string with its quotes, because it is pasted in
  // unchanged.
  auto config_text = [](unsigned port, const std::string& quoted_path) {
    return R"({"server_socket_path":)" + quoted_path + R"(,"ui_port":)" + std::to_string(port) + "}";
  };
  const std::string get = R"({"method":"get_config","id":9})";

  // No file yet: the defaults, and nothing is created.
  EXPECT_EQ(call(get), result_text(config_text(3790, quoted_default), "9"));
  // Reading the defaults must not create the configuration directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(home_dir_ / "tavro"));

  struct Step {
    const char* name;
    const char* params;         // nullptr: no params member
    std::string update_answer;  // the whole answer of update_config
    std::string config_after;   // the result of get_config afterwards
  };
  // The steps share one file and build on each other, so their order matters. A refused update
  // leaves the file alone: after the array form, three failing steps in a row still read 4001 and
  // /tmp/x.sock. An accepted update replaces the whole record instead of merging: {"ui_port":4000}
  // inside `config` brings the path back to its default, and giving only the path brings the port
  // back to 3790.
  const Step steps[] = {
      {"object form", R"({"ui_port":4000})", result_text("true", "1"), config_text(4000, quoted_default)},
      {"array form", R"([4001,"/tmp/x.sock"])", result_text("true", "1"), config_text(4001, R"("/tmp/x.sock")")},
      {"too long array", R"([4002,"/tmp/y.sock",1])",
       error_text(-32602, "Invalid config: invalid length 3, expected fewer elements in array", "1"),
       config_text(4001, R"("/tmp/x.sock")")},
      {"port out of range", R"({"ui_port":65536})",
       error_text(-32602, "Invalid config: invalid value: integer `65536`, expected u16", "1"),
       config_text(4001, R"("/tmp/x.sock")")},
      {"no params", nullptr, error_text(-32602, "Invalid config: invalid type: null, expected struct RoomwellConfig", "1"),
       config_text(4001, R"("/tmp/x.sock")")},
      {"record wrapped in config", R"({"config":{"ui_port":4000}})", result_text("true", "1"),
       config_text(4000, quoted_default)},
      {"config that is no record: params itself", R"({"config":5,"server_socket_path":"/tmp/z.sock"})",
       result_text("true", "1"), config_text(3790, R"("/tmp/z.sock")")},
      {"short array", R"([4003])", result_text("true", "1"), config_text(4003, quoted_default)},
  };
  for (const auto& s : steps) {
    std::string body = R"({"method":"update_config","id":1)";
    // A null pointer leaves the params member out altogether; the expected error shows that the
    // method then sees null.
    if (s.params) body += std::string(R"(,"params":)") + s.params;
    body += "}";
    // call() performs the update twice, once on each path. Both write the same record, so the
    // get_config check below is not affected.
    EXPECT_EQ(call(body), s.update_answer) << s.name;
    EXPECT_EQ(call(get), result_text(s.config_after, "9")) << s.name;
  }
}

TEST_F(HandleRpc, GetConfigReportsAnUnreadableFile) {
  // A directory where the file should be cannot be read as one.
  std::filesystem::create_directories(home_dir_ / "tavro" / "cfg" / "tavro_roomwell.toml");
  auto answer = json::parse(call(R"({"method":"get_config","id":1})"));
  // Stops here if there is no error member, since converting the missing code or message below
  // would throw instead of reporting the answer.
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"].get<int>(), -32000);
  // Only the prefix is pinned; the rest of the message is left open.
  EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("IO error: ")) << answer.dump();
}

// The last three members hold the expected log fields as text, not as values: `prefix` is None or
// Some("...") with quotes, backslashes and tabs escaped.
struct ContextCase {
  const char* name;
  HeaderList headers;
  const char* context;
  const char* trusted;
  const char* prefix;
};

TEST_F(HandleRpc, RequestContextIsLogged) {
  // An empty claims header still counts as present and turns `trusted` to false, whereas one with
  // a byte above 0x7E or a DEL is treated as absent. A tab is allowed in a value, a newline is
  // not. Header names match in any case and only the first occurrence is looked at: if that one is
  // unreadable, the second is not used in its place and the context stays 0.
  const ContextCase cases[] = {
      {"no headers", {}, "0", "true", "None"},
      {"context +42", {{"x-tavro-context", "+42"}}, "42", "true", "None"},
      {"context -1", {{"x-tavro-context", "-1"}}, "0", "true", "None"},
      {"context with a blank", {{"x-tavro-context", "4 2"}}, "0", "true", "None"},
      {"context above u64", {{"x-tavro-context", "18446744073709551616"}}, "0", "true", "None"},
      {"context u64 max", {{"X-Tavro-Context", "18446744073709551615"}}, "18446744073709551615", "true", "None"},
      {"first occurrence counts", {{"x-tavro-context", "1"}, {"X-TAVRO-CONTEXT", "2"}}, "1", "true", "None"},
      {"unreadable first occurrence", {{"x-tavro-context", "1\x01"}, {"x-tavro-context", "2"}}, "0", "true", "None"},
      {"claims empty", {{"x-tavro-claims", ""}}, "0", "false", "None"},
      {"claims listed", {{"X-Tavro-Claims", "a, b"}}, "0", "false", "None"},
      {"claims above 0x7E", {{"x-tavro-claims", "caf\xC3\xA9"}}, "0", "true", "None"},
      {"claims with DEL", {{"x-tavro-claims", "a\x7f"}}, "0", "true", "None"},
      {"prefix", {{"x-forwarded-prefix", "/api"}}, "0", "true", R"(Some("/api"))"},
      {"prefix escaped", {{"X-Forwarded-Prefix", "a\"b\\c\td"}}, "0", "true", R"(Some("a\"b\\c\td"))"},
      {"prefix empty", {{"x-forwarded-prefix", ""}}, "0", "true", R"(Some(""))"},
      {"prefix with a newline", {{"x-forwarded-prefix", "a\nb"}}, "0", "true", "None"},
      {"all three",
       {{"content-type", "application/json"}, {"x-forwarded-prefix", "/p"}, {"x-tavro-claims", "x"},
        {"x-tavro-context", "7"}},
       "7", "false", R"(Some("/p"))"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the events of earlier cases out, which the count of one
    // below depends on.
    logging::LogCapture capture("trace");
    // call_text() is used instead of call() so that the reference path does not run while events
    // are being captured.
    call_text(R"({"method":"list_profiles","id":1})", c.headers);
    auto events = capture.find("RPC request");
    // The count is asserted, not just expected, because events[0] is read next; the check on the
    // number of fields guards the indexing below in the same way.
    ASSERT_EQ(events.size(), 1u) << c.name;
    const auto& e = events[0];
    EXPECT_EQ(e.level, logging::Level::Debug) << c.name;
    EXPECT_EQ(e.target, logging::targets::kRpcHandler) << c.name;
    EXPECT_EQ(e.message, "RPC request") << c.name;
    ASSERT_EQ(e.fields.size(), 3u) << c.name;
    EXPECT_EQ(e.fields[0].name, "context");
    EXPECT_EQ(e.fields[0].value, c.context) << c.name;
    EXPECT_EQ(e.fields[1].name, "trusted");
    EXPECT_EQ(e.fields[1].value, c.trusted) << c.name;
    EXPECT_EQ(e.fields[2].name, "prefix");
    EXPECT_EQ(e.fields[2].value, c.prefix) << c.name;
  }
}

// A lone "{" is a parse error, yet the event must appear once and carry the context from the
// header, so logging the request cannot depend on a readable body.
TEST_F(HandleRpc, LogsEvenWhenTheBodyDoesNotParse) {
  logging::LogCapture capture("trace");
  call_text("{", {{"x-tavro-context", "3"}});
  auto events = capture.find("RPC request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.at(0).value, "3");
}

}  // namespace
}  // namespace roomwell::rpc
