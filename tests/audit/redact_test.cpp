// Redaction by parameter name: secrets at any depth, message texts as their length, the ids a
// call acts on, and registration tokens shown only as the token methods' own target.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "roomwell/audit/redact.hpp"

namespace roomwell::audit {
namespace {

using nlohmann::json;

// Each row checks both results of one redact call: the params with their secrets replaced and the
// list of ids the call acts on. A braced list of name and value pairs becomes a JSON object, a
// list of plain strings an array.
TEST(Redact, TableOfCases) {
  struct Case {
    const char* method;
    json params;
    json want_params;
    json want_target;
  };
  // "héllo" has five letters but é takes two bytes in UTF-8, hence 6 bytes. A token is the target
  // of delete_registration_token, while for create_user the target stays the username. Params
  // given as an array have no names to judge by and are replaced whole; null stays null.
  const Case cases[] = {
      {"reset_password", {{"user_id", "@a:hs"}, {"new_password", "pw-secret"}},
       {{"user_id", "@a:hs"}, {"new_password", "[redacted]"}}, {"@a:hs"}},
      {"create_user", {{"username", "bob"}, {"password", 12345}, {"admin", true}},
       {{"username", "bob"}, {"password", "[redacted]"}, {"admin", true}}, {"bob"}},
      {"send_message", {{"room_id", "!r:hs"}, {"body", "héllo"}},
       {{"room_id", "!r:hs"}, {"body", "[redacted: 6 bytes]"}}, {"!r:hs"}},
      {"delete_room", {{"room_id", "!r:hs"}, {"message", "bye"}, {"new_room", {{"message", "x"}}}},
       {{"room_id", "!r:hs"}, {"message", "[redacted: 3 bytes]"}, {"new_room", {{"message", "[redacted: 1 bytes]"}}}},
       {"!r:hs"}},
      {"delete_registration_token", {{"token", "abcd"}}, {{"token", "[redacted]"}}, {"abcd"}},
      {"create_user", {{"username", "u"}, {"token", "abcd"}}, {{"username", "u"}, {"token", "[redacted]"}}, {"u"}},
      {"update_config", {{"config", {{"ui_port", 1}, {"access_token", "t"}}}},
       {{"config", {{"ui_port", 1}, {"access_token", "[redacted]"}}}}, json::array()},
      {"delete_user_devices", {{"user_id", "@a:hs"}, {"devices", {"D1", "D2"}}},
       {{"user_id", "@a:hs"}, {"devices", {"D1", "D2"}}}, {"D1", "D2", "@a:hs"}},
      {"x", {{"list", {{{"password", "p"}}, {{"registration_token", "r"}}}}},
       {{"list", {{{"password", "[redacted]"}}, {{"registration_token", "[redacted]"}}}}}, json::array()},
      {"x", json::array({"a", "b"}), "[redacted]", json::array()},
      {"x", nullptr, nullptr, json::array()},
  };
  for (const auto& c : cases) {
    const Redacted r = redact(c.method, c.params);
    EXPECT_EQ(r.params, c.want_params) << c.method << " " << c.params.dump();
    EXPECT_EQ(r.target, c.want_target) << c.method << " " << c.params.dump();
  }
}

TEST(Redact, ScrubsEverySecretFromAnErrorText) {
  const Redacted r = redact("reset_password", {{"user_id", "@a:hs"}, {"new_password", "hunter22"}, {"body", "abc"}});
  // Both occurrences must go, also the one followed directly by an exclamation mark. The secrets
  // come from the redact call above, so scrub needs no parameter names.
  EXPECT_EQ(scrub("weak: hunter22, hunter22!", r.secrets), "weak: [redacted], [redacted]!");
  // Texts too short to be told from ordinary words stay.
  EXPECT_EQ(scrub("abc", r.secrets), "abc");
}

}  // namespace
}  // namespace roomwell::audit
