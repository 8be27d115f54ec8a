/*
 * Runs search_users and register_user against a fake homeserver and checks both the result handed
 * back and the requests that were sent. Each test scripts the replies first, then runs the call to
 * its end, then reads the recorded requests. Registration is tested by one body fed from a table,
 * where a row scripts the server's side of the stage exchange and lists the exact JSON bodies the
 * client must send.
 */
#include "roomwell/matrix/client.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace roomwell::matrix {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;
using testing::client_for;
using testing::outcome;
using testing::run;

constexpr const char* kSearch = "/_matrix/client/v3/user_directory/search";
constexpr const char* kRegister = "/_matrix/client/v3/register";

// The reply mixes good and malformed entries: none is dropped, a field of the wrong JSON type
// counts as missing, and even the bare string "junk" yields a user. A missing user_id becomes an
// empty string, a missing display_name stays unset, and both flags stay false.
TEST(SearchUsers, SendsTermAndLimitAndMapsEveryResult) {
  FakeHomeserver hs;
  hs.on("POST", kSearch,
        Reply::json(200, {{"limited", true},
                          {"results", json::array({
                                          {{"user_id", "@a:hs"}, {"display_name", "Alice"}, {"avatar_url", "mxc://x"}},
                                          {{"user_id", "@b:hs"}},
                                          {{"user_id", 5}, {"display_name", 7}},
                                          "junk",
                                      })}}));
  auto users = run(search_users(client_for(hs, "tok"), "al"));
  ASSERT_EQ(outcome(users), "ok");
  std::vector<std::string> got;
  for (const auto& u : users.value()) {
    got.push_back(u.user_id + "|" + u.displayname.value_or("<null>") + "|" + (u.is_admin ? "admin" : "-") + "|" +
                  (u.deactivated ? "deactivated" : "-"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"@a:hs|Alice|-|-", "@b:hs|<null>|-|-", "|<null>|-|-", "|<null>|-|-"}));
  auto sent = hs.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so key order and spacing count; the limit of 100 goes out
  // although the caller passes only the term.
  EXPECT_EQ(sent[0].body, R"({"limit":100,"search_term":"al"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

// Without a token the call must fail before anything is sent, hence 0 requests. A refusal shows
// the server's error text if there is one and a fixed text otherwise, while results of the wrong
// type read as no users, not as an error.
TEST(SearchUsers, Failures) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    Reply reply;
    std::string outcome;
    std::size_t requests;
  };
  const Case cases[] = {
      {"no token", std::nullopt, Reply::json(200, {{"results", json::array()}}), "No access token set", 0},
      {"refused", "tok", Reply::json(403, {{"error", "Forbidden"}}), "Matrix API error: Forbidden", 1},
      {"refused without text", "tok", Reply::json(429, {{"errcode", "M_LIMIT_EXCEEDED"}}),
       "Matrix API error: User search failed", 1},
      {"empty results", "tok", Reply::json(200, {{"results", json::array()}}), "ok", 1},
      {"results not a list", "tok", Reply::json(200, {{"results", json::object()}}), "ok", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the request count from adding up across rows.
    FakeHomeserver hs;
    hs.on("POST", kSearch, c.reply);
    auto users = run(search_users(client_for(hs, c.token), ""));
    EXPECT_EQ(outcome(users), c.outcome);
    if (users.ok()) {
      EXPECT_TRUE(users->empty());
    }
    EXPECT_EQ(hs.requests().size(), c.requests);
  }
}

// Each inner list is one alternative flow, and its entries are the stages that flow needs. So
// flows({{kToken, kDummy}}) gives one flow of two stages, while flows({{kDummy}, {kToken}}) gives
// two flows of one stage each.
json flows(std::initializer_list<std::vector<std::string>> list) {
  json out = json::array();
  for (const auto& stages : list) out.push_back({{"stages", stages}});
  return out;
}

// Must stay above kAskToken, whose initialiser reads it: namespace-scope objects in one file are
// initialised in order of definition.
const std::string kToken = "m.login.registration_token";
const std::string kDummy = "m.login.dummy";

struct Registration {
  // Doubles as the test name suffix, so it must be unique in the table and use only letters,
  // digits and underscores.
  std::string name;
  std::string token;
  std::vector<Reply> replies;       // answers to the register requests, in order
  std::string outcome;              // "ok:<user id>" or the error's display text
  std::vector<std::string> bodies;  // the request bodies expected, in order
  // GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed
  // as raw bytes.
  friend void PrintTo(const Registration& c, std::ostream* os) { *os << c.name; }
};

class RegisterUserTest : public ::testing::TestWithParam<Registration> {};

TEST_P(RegisterUserTest, FollowsTheAdvertisedSteps) {
  const Registration& c = GetParam();
  FakeHomeserver hs;
  for (const Reply& r : c.replies) hs.once("POST", kRegister, r);
  auto registered = run(register_user(client_for(hs, "operator-token"), "newbie", "pw", c.token));
  EXPECT_EQ(registered.ok() ? "ok:" + registered.value() : registered.error().display(), c.outcome);
  std::vector<std::string> bodies;
  for (const auto& r : hs.requests()) {
    EXPECT_EQ(r.path, kRegister);
    EXPECT_EQ(r.target, kRegister);
    // The client holds "operator-token", yet no register request may carry it, whatever the step.
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    bodies.push_back(r.body);
  }
  EXPECT_EQ(bodies, c.bodies);
}

const std::string kFirst = R"({"password":"pw","username":"newbie"})";
// Splices the values in unescaped, so they must not contain quotes or backslashes. The default
// session matches the one kAskToken hands out.
std::string token_step(const std::string& token, const std::string& session = "s1") {
  return R"({"auth":{"session":")" + session + R"(","token":")" + token +
         R"(","type":"m.login.registration_token"},"password":"pw","username":"newbie"})";
}
std::string dummy_step(const std::string& session = "s1") {
  return R"({"auth":{"session":")" + session + R"(","type":"m.login.dummy"},"password":"pw","username":"newbie"})";
}
const Reply kAskToken = Reply::json(401, {{"session", "s1"}, {"flows", flows({{kToken}})}});
const Reply kCreated = Reply::json(200, {{"access_token", "new-token"}, {"user_id", "@newbie:hs"}});

// A first 401 with a session leads to the token step if a flow offers it, even when listed second,
// and otherwise to the dummy step. A second 401 counts as progress only if completed lists the
// token stage; the dummy step then uses the session of that latest answer, s2 in
// TokenThenDummyRefused. A first answer without a session ends the exchange, so NameTaken reports
// the missing session and not the server's text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterUserTest,
    ::testing::Values(
        Registration{"OpenInOneStep", "tok", {kCreated}, "ok:@newbie:hs", {kFirst}},
        Registration{"OneStepWithoutUserId", "tok", {Reply::json(200, {{"access_token", "t"}})}, "ok:", {kFirst}},
        Registration{"TokenStep", "tok", {kAskToken, kCreated}, "ok:@newbie:hs", {kFirst, token_step("tok")}},
        Registration{"EmptyTokenRefused",
                     "",
                     {kAskToken, Reply::json(401, {{"errcode", "M_UNAUTHORIZED"}, {"error", "Invalid token"}})},
                     "Matrix API error: Invalid token",
                     {kFirst, token_step("")}},
        Registration{"TokenStepRefusedWithoutText",
                     "tok",
                     {kAskToken, Reply::json(400, {{"errcode", "M_WEAK_PASSWORD"}})},
                     "Matrix API error: Registration failed",
                     {kFirst, token_step("tok")}},
        Registration{"TokenStepAcceptedWithoutToken",
                     "tok",
                     {kAskToken, Reply::json(200, {{"user_id", "@newbie:hs"}})},
                     "Matrix API error: No access_token in response",
                     {kFirst, token_step("tok")}},
        Registration{"NameTaken",
                     "tok",
                     {Reply::json(400, {{"errcode", "M_USER_IN_USE"}, {"error", "User ID already taken."}})},
                     "RPC error: No session in registration response",
                     {kFirst}},
        Registration{"FirstAnswerNotJson",
                     "tok",
                     {Reply::text(502, "<html>down</html>")},
                     "Connection failed: response body is not JSON: parse error at line 1, column 1: syntax error "
                     "while parsing value - invalid literal",
                     {kFirst}},
        Registration{"TokenThenDummy",
                     "tok",
                     {Reply::json(401, {{"session", "s1"}, {"flows", flows({{kToken, kDummy}})}}),
                      Reply::json(401, {{"session", "s1"}, {"completed", json::array({kToken})}, {"flows", flows({{kToken, kDummy}})}}),
                      kCreated},
                     "ok:@newbie:hs",
                     {kFirst, token_step("tok"), dummy_step()}},
        Registration{"TokenThenDummyRefused",
                     "tok",
                     {kAskToken, Reply::json(401, {{"session", "s2"}, {"completed", json::array({kToken})}}),
                      Reply::json(403, {{"error", "Registration is closed"}})},
                     "Matrix API error: Registration is closed",
                     {kFirst, token_step("tok"), dummy_step("s2")}},
        Registration{"TokenRefusedWithoutCompletedStage",
                     "tok",
                     {kAskToken, Reply::json(401, {{"session", "s1"}, {"completed", json::array()}})},
                     "Matrix API error: Registration failed",
                     {kFirst, token_step("tok")}},
        Registration{"OpenRegistrationThroughDummy",
                     "",
                     {Reply::json(401, {{"session", "s1"}, {"flows", flows({{kDummy}})}}), kCreated},
                     "ok:@newbie:hs",
                     {kFirst, dummy_step()}},
        Registration{"TokenFlowPreferredOverDummy",
                     "tok",
                     {Reply::json(401, {{"session", "s1"}, {"flows", flows({{kDummy}, {kToken}})}}), kCreated},
                     "ok:@newbie:hs",
                     {kFirst, token_step("tok")}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace roomwell::matrix
