/*
 * Pins down how JSON-RPC params become typed requests, and the exact wording of the fault when
 * they cannot. Most tests are tables: a row's JSON text is parsed, converted, reduced by a small
 * outcome function to the error description, and compared with the expected text. The spellings
 * checked for describe_found and float_text turn up again inside the conversion faults, so a
 * change to them shows in several tables. The converters take an object by member name or an array
 * by position, and to_config also gets its default socket path from a callback. The tests share no
 * state and can run in any order.
 */
#include "params.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace roomwell::rpc {
namespace {

using nlohmann::json;

struct FoundCase {
  const char* input;  // JSON text
  const char* found;
};

TEST(DescribeFound, SpellsEveryKindOfValue) {
  // The two long integers are the top of the unsigned and the bottom of the signed 64-bit range.
  // No single 64-bit type holds both, so the two signs need separate handling.
  const FoundCase cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"2.5", "floating point `2.5`"},
      {"1.0", "floating point `1.0`"},
      {"5e0", "floating point `5.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e300", "floating point `1e300`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"0.1", "floating point `0.1`"},
      {"\"abc\"", "string \"abc\""},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("tab\there\nx\u0001")", R"(string "tab\there\nx\u{1}")"},
      {"\"\xC3\xA9\"", "string \"\xC3\xA9\""},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_found(json::parse(c.input)), c.found) << c.input;
  }
}

TEST(FloatText, ShortestRoundTripWithPointOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},       {2.5, "2.5"},     {100.0, "100.0"},          {1e300, "1e300"},
      {1e21, "1e21"},     {1e-7, "1e-7"},   {123456.789, "123456.789"}, {-3.25, "-3.25"},
      {0.0, "0.0"},       {1e16, "1e16"},   {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << text;
}

// One row for the conversion tables; the name only labels a failing row in the test output.
struct ConvertCase {
  const char* name;
  const char* params;       // JSON text; "" for a null params value
  const char* description;  // "" when the conversion succeeds
};

// Folds success and failure into one string, so that one table can hold both kinds of row. The
// error is read only when the result is not ok.
std::string create_user_outcome(const json& params) {
  auto r = to_create_user_request(params);
  return r.ok() ? std::string() : r.error().description;
}

std::string send_message_outcome(const json& params) {
  auto r = to_send_message_request(params);
  return r.ok() ? std::string() : r.error().description;
}

// The fixed default path keeps the outcome independent of the machine; only the fault text is of
// interest here, not the path.
std::string config_outcome(const json& params) {
  auto r = to_config(params, [] { return std::string("/default.sock"); });
  return r.ok() ? std::string() : r.error().description;
}

// Empty text is not valid JSON and would make the parser throw, so it is turned into a null value
// before parsing.
json parse_or_null(const char* text) { return *text ? json::parse(text) : json(); }

// Fields are checked in the order username, password, displayname, admin, and the first fault is
// the one reported: with username 1 and admin "yes", the answer is about integer 1. In an object
// admin may be left out but not be null, while displayname may be either.
TEST(Convert, CreateUserRequestFaults) {
  // In arrays the elements are checked before the length: [1] is reported as a wrong type, not as
  // length 1, and a bad fourth element wins over a surplus fifth. All 4 elements are required,
  // even though an object may leave out admin.
  const ConvertCase cases[] = {
      {"object", R"({"username":"u","password":"p","admin":false})", ""},
      {"object with null displayname", R"({"username":"u","password":"p","displayname":null,"admin":true})", ""},
      {"extra members ignored", R"({"username":"u","password":"p","admin":true,"x":[1]})", ""},
      {"admin absent", R"({"username":"u","password":"p"})", ""},
      {"admin null", R"({"username":"u","password":"p","admin":null})", "invalid type: null, expected a boolean"},
      {"missing username first", R"({"password":"p"})", "missing field `username`"},
      {"fields in declaration order", R"({"username":1,"password":"p","admin":"yes"})",
       "invalid type: integer `1`, expected a string"},
      {"missing before later wrong type", R"({"password":"p","admin":"yes"})", "missing field `username`"},
      {"admin not boolean", R"({"username":"u","password":"p","admin":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"displayname number", R"({"username":"u","password":"p","displayname":5,"admin":true})",
       "invalid type: integer `5`, expected a string"},
      {"password float", R"({"username":"u","password":2.5,"admin":true})",
       "invalid type: floating point `2.5`, expected a string"},
      {"null params", "", "invalid type: null, expected struct CreateUserRequest"},
      {"string params", R"("u")", "invalid type: string \"u\", expected struct CreateUserRequest"},
      {"boolean params", "true", "invalid type: boolean `true`, expected struct CreateUserRequest"},
      {"array", R"(["u","p",null,false])", ""},
      {"array of three", R"(["u","p",null])", "invalid length 3, expected struct CreateUserRequest with 4 elements"},
      {"empty array", "[]", "invalid length 0, expected struct CreateUserRequest with 4 elements"},
      {"array element wrong before short", R"([1])", "invalid type: integer `1`, expected a string"},
      {"array of five", R"(["u","p",null,false,1])", "invalid length 5, expected fewer elements in array"},
      {"long array element checked first", R"(["u","p",null,"x",1])", "invalid type: string \"x\", expected a boolean"},
      {"array admin map", R"(["u","p","d",{}])", "invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_user_outcome(parse_or_null(c.params)), c.description) << c.name;
}

TEST(Convert, CreateUserRequestValues) {
  auto r = to_create_user_request(json::parse(R"(["u","p","Disp",true])"));
  // Stops the test here on a failed conversion, because the lines below read through the result.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->username, "u");
  EXPECT_EQ(r->password, "p");
  EXPECT_EQ(r->displayname, "Disp");
  EXPECT_TRUE(r->admin);
  // An absent admin and an explicit false must give the same request; the case after the loop
  // shows that true is not lost.
  for (const char* params : {R"({"username":"u","password":"p"})", R"({"username":"u","password":"p","admin":false})"}) {
    auto absent = to_create_user_request(json::parse(params));
    ASSERT_TRUE(absent.ok()) << params;
    EXPECT_FALSE(absent->admin) << params;
  }
  auto set = to_create_user_request(json::parse(R"({"username":"u","password":"p","admin":true})"));
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->admin);
}

// The same rules with two required fields. The object row also carries a profile member, which is
// ignored, whereas a third array element is a fault.
TEST(Convert, SendMessageRequestFaults) {
  const ConvertCase cases[] = {
      {"object", R"({"room_id":"!r:x","body":"hi","profile":"a"})", ""},
      {"array", R"(["!r:x","hi"])", ""},
      {"missing body", R"({"room_id":"!r:x"})", "missing field `body`"},
      {"null params", "", "invalid type: null, expected struct SendMessageRequest"},
      {"number params", "5", "invalid type: integer `5`, expected struct SendMessageRequest"},
      {"short array", R"(["!r:x"])", "invalid length 1, expected struct SendMessageRequest with 2 elements"},
      {"long array", R"(["!r:x","hi",3])", "invalid length 3, expected fewer elements in array"},
      {"body sequence", R"({"room_id":"!r:x","body":[]})", "invalid type: sequence, expected a string"},
      {"room null", R"({"room_id":null,"body":"b"})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_message_outcome(parse_or_null(c.params)), c.description) << c.name;
}

// Both fields are optional, so {} and [] succeed and a short array is no fault. An integer outside
// 0 to 65535 is an invalid value, while anything that is not an integer is an invalid type; 4e3
// and 4000.0 count as floating point although they are whole. A null port is not the same as an
// absent one.
TEST(Convert, ConfigFaults) {
  // A record may be wrapped in a "config" member, but only an object or array there is unwrapped,
  // and only when no record member stands beside it. So {"config":{"ui_port":"x"},"ui_port":1}
  // succeeds: the outer 1 is read and the inner "x" is never checked.
  const ConvertCase cases[] = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"port 0", R"({"ui_port":0})", ""},
      {"port 65535", R"({"ui_port":65535})", ""},
      {"port 65536", R"({"ui_port":65536})", "invalid value: integer `65536`, expected u16"},
      {"port -1", R"({"ui_port":-1})", "invalid value: integer `-1`, expected u16"},
      {"port 2.5", R"({"ui_port":2.5})", "invalid type: floating point `2.5`, expected u16"},
      {"port with exponent", R"({"ui_port":4e3})", "invalid type: floating point `4000.0`, expected u16"},
      {"port written as fraction", R"({"ui_port":4000.0})", "invalid type: floating point `4000.0`, expected u16"},
      {"port string", R"({"ui_port":"4000"})", "invalid type: string \"4000\", expected u16"},
      {"port null", R"({"ui_port":null})", "invalid type: null, expected u16"},
      {"path number", R"({"server_socket_path":1})", "invalid type: integer `1`, expected a string"},
      {"null params", "", "invalid type: null, expected struct RoomwellConfig"},
      {"string params", R"("x")", "invalid type: string \"x\", expected struct RoomwellConfig"},
      {"array of three", R"([1,"a",3])", "invalid length 3, expected fewer elements in array"},
      {"array port out of range", R"([70000])", "invalid value: integer `70000`, expected u16"},
      {"wrapped record checked", R"({"config":{"ui_port":"x"}})", "invalid type: string \"x\", expected u16"},
      {"wrapped array checked", R"({"config":[1,"a",3]})", "invalid length 3, expected fewer elements in array"},
      {"config beside a record member: params itself", R"({"config":{"ui_port":"x"},"ui_port":1})", ""},
      {"config scalar: params itself", R"({"config":"x","ui_port":70000})",
       "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_outcome(parse_or_null(c.params)), c.description) << c.name;
}

// Checks the values after unwrapping and that the path callback runs only when needed. In the row
// with /z.sock the outer path makes params itself the record, so the wrapped 4000 is ignored and
// the port falls back to 3790.
TEST(Convert, ConfigDefaultsOnlyWhenAbsent) {
  int default_calls = 0;
  // Counts its calls, so the test can tell a default that was used from one computed and thrown
  // away.
  auto provider = [&] {
    ++default_calls;
    return std::string("/default.sock");
  };
  struct Case {
    const char* params;
    unsigned port;
    const char* path;
  } const cases[] = {
      {R"({"ui_port":4000})", 4000, "/default.sock"},
      {R"({"config":{"ui_port":4000}})", 4000, "/default.sock"},
      {R"({"config":[4003,"/w.sock"],"other":1})", 4003, "/w.sock"},
      {R"({"config":{"ui_port":4000},"server_socket_path":"/z.sock"})", 3790, "/z.sock"},
      {R"({"config":null})", 3790, "/default.sock"},
      {R"({"config":4000})", 3790, "/default.sock"},
      {R"({"server_socket_path":"/x.sock"})", 3790, "/x.sock"},
      {R"([4001,"/y.sock"])", 4001, "/y.sock"},
      {R"([4002])", 4002, "/default.sock"},
  };
  for (const auto& c : cases) {
    auto r = to_config(json::parse(c.params), provider);
    ASSERT_TRUE(r.ok()) << c.params;
    EXPECT_EQ(r->ui_port, c.port) << c.params;
    EXPECT_EQ(r->server_socket_path, c.path) << c.params;
  }
  // The first, second, fifth, sixth and ninth rows give no path, and each asks for the default
  // once. A new row without a path raises this number.
  EXPECT_EQ(default_calls, 5);
}

// Both lookups give a null pointer instead of a fault when params is not an object or the member
// is missing. string_member also does so for a member of another type: "n" is found by find_member
// but is no string.
TEST(Members, OnlyFromObjectParams) {
  const json object = json::parse(R"({"user_id":"@u:x","n":1})");
  // Must hold before the next line, which dereferences the same lookup.
  ASSERT_NE(string_member(object, "user_id"), nullptr);
  EXPECT_EQ(*string_member(object, "user_id"), "@u:x");
  EXPECT_EQ(string_member(object, "n"), nullptr);
  EXPECT_NE(find_member(object, "n"), nullptr);
  EXPECT_EQ(string_member(object, "missing"), nullptr);
  EXPECT_EQ(string_member(json::parse(R"(["@u:x"])"), "user_id"), nullptr);
  EXPECT_EQ(string_member(json(), "user_id"), nullptr);
  // A bare string equal to the member's name still has no members.
  EXPECT_EQ(find_member(json("user_id"), "user_id"), nullptr);
}

}  // namespace
}  // namespace roomwell::rpc
