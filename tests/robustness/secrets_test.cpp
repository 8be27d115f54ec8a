// Passwords, registration tokens and access tokens stay out of the console, the log files and
// every RPC answer, even when a homeserver quotes them back in its errors: login refusals,
// registration refusals, other errors and HTML error pages. (Broken profile files and
// unreachable homeservers are covered by the black-box suite.)
#include "support.hpp"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::robust {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLogin = "/_matrix/client/v3/login";
constexpr const char* kRegister = "/_matrix/client/v3/register";

std::string marker(const std::string& kind) {
  std::random_device rd;
  return kind + std::to_string(rd()) + "x" + std::to_string(::getpid()) + "Mark";
}

struct Secrets {
  std::string password = marker("Pw");         // the profile's own password
  std::string token = marker("Tok");           // the profile's registration token
  std::string new_password = marker("NewPw");  // the password create_user is given
  std::string access = marker("Acc");          // the access token the homeserver hands out
  std::vector<std::string> all() const { return {password, token, new_password, access}; }
  // What a homeserver knows of the profile.
  std::string quoted() const { return "password " + password + ", token " + token + ", access " + access; }
  // ... and, answering a registration, of the new user too.
  std::string quoted_with_new() const { return quoted() + ", new password " + new_password; }
};

Reply json_error(unsigned status, const std::string& text) {
  return Reply::json(status, {{"errcode", "M_FORBIDDEN"}, {"error", text}});
}
Reply html_error(unsigned status, const std::string& text) {
  return Reply::text(status, "<html><body><h1>Error</h1><pre>" + text + "</pre></body></html>");
}

// How the homeserver behind each profile quotes the secrets back.
struct Echo {
  const char* profile;
  void (*script)(FakeHomeserver&, const Secrets&);
};

void logged_in(FakeHomeserver& hs, const Secrets& s) {
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", s.access}, {"user_id", "@admin:hs"}}));
}
// Registration as a homeserver with token-only registration answers it: the first step (no
// `auth`) gets a session and the token stage, the step with the token gets `refusal`.
void token_stage(FakeHomeserver& hs, Reply refusal) {
  hs.on("POST", kRegister, [refusal](const fakes::RecordedRequest& request) {
    if (request.json().contains("auth")) return refusal;
    return Reply::json(401, {{"session", "s1"}, {"flows", json::array({{{"stages", {"m.login.registration_token"}}}})}});
  });
}

const Echo kEchoes[] = {
    // First by name: also the profile of the start-up check, whose login failure is logged.
    {"aa_login_refused_json",
     [](FakeHomeserver& hs, const Secrets& s) {
       hs.on("POST", kLogin, json_error(403, "Invalid password '" + s.password + "' for admin"));
       hs.set_default(json_error(403, s.quoted()));
     }},
    {"ab_login_refused_html",
     [](FakeHomeserver& hs, const Secrets& s) {
       hs.on("POST", kLogin, html_error(401, "Login failed for password " + s.password));
       hs.set_default(html_error(500, s.quoted()));
     }},
    {"ac_errors_json",
     [](FakeHomeserver& hs, const Secrets& s) {
       logged_in(hs, s);
       token_stage(hs, json_error(403, "Registration token " + s.token + " refused: " + s.quoted_with_new()));
       hs.set_default(json_error(403, s.quoted()));
     }},
    {"ad_errors_html",
     [](FakeHomeserver& hs, const Secrets& s) {
       logged_in(hs, s);
       token_stage(hs, html_error(400, s.quoted_with_new()));
       hs.set_default(html_error(502, s.quoted()));
     }},
    {"ae_registration_refused_at_once",
     [](FakeHomeserver& hs, const Secrets& s) {
       logged_in(hs, s);
       hs.on("POST", kRegister, json_error(403, "Password " + s.new_password + " is too weak; " + s.quoted()));
       hs.set_default(json_error(404, s.quoted()));
     }},
    {"af_success_with_error_member",
     [](FakeHomeserver& hs, const Secrets& s) {
       logged_in(hs, s);
       hs.set_default(Reply::json(200, {{"error", s.quoted()}, {"event_id", "$e"}, {"chunk", json::array()}}));
     }},
};

std::vector<std::pair<std::string, json>> calls(const Secrets& s) {
  return {
      {"health", json::object()},
      {"list_users", json::object()},
      {"list_rooms", json::object()},
      {"server_stats", json::object()},
      {"send_message", {{"room_id", "!r:hs"}, {"body", "hi"}}},
      {"get_messages", {{"room_id", "!r:hs"}}},
      {"create_user", {{"username", "u1"}, {"password", s.new_password}, {"admin", false}}},
  };
}

TEST(Secrets, NeverShownWhenAHomeserverQuotesThem) {
  const Secrets s;
  TempDir dir;
  std::vector<std::unique_ptr<FakeHomeserver>> fakes;
  for (const Echo& e : kEchoes) {
    fakes.push_back(std::make_unique<FakeHomeserver>());
    e.script(*fakes.back(), s);
    blackbox::write_profile(dir.path() / "home", e.profile,
                            profile_text(fakes.back()->url(), "admin", s.password, s.token));
  }
  DaemonOptions options;
  options.env["TAVRO_LOG"] = "trace";  // every log line there is
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();

  std::string answers;
  for (const Echo& e : kEchoes) {
    for (auto [method, params] : calls(s)) {
      params["profile"] = e.profile;
      for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
        const RpcAnswer r = rpc_call(daemon.socket_path(), method, params, protocol);
        EXPECT_EQ(r.http.status, 200) << e.profile << " " << method;
        answers += std::string(e.profile) + " " + method + ": " + r.http.body + "\n";
      }
    }
  }
  // The secrets did reach the homeservers, which quoted them back.
  const auto logins = fakes[0]->requests("POST", kLogin);
  ASSERT_FALSE(logins.empty());
  EXPECT_NE(logins[0].body.find(s.password), std::string::npos);
  const auto registrations = fakes[2]->requests("POST", kRegister);
  ASSERT_EQ(registrations.size(), 4u);  // two create_user calls, two steps each
  EXPECT_NE(registrations[1].body.find(s.token), std::string::npos);

  // A last ERROR line, so that the log files are known to hold everything before it.
  RawConnection bad(daemon.socket_path());
  ASSERT_TRUE(bad.send("NOT HTTP\r\n\r\n"));
  (void)bad.read_until_closed(10s);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (daemon.log_files().find("Connection error: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string output = daemon.all_output();
  ASSERT_NE(output.find("Connection error: "), std::string::npos) << "the log files were not written";
  for (const std::string& secret : s.all()) {
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret << " in an answer:\n" << answers;
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in the output:\n" << output;
  }
}

}  // namespace
}  // namespace roomwell::robust
