// Profiles reloaded while the daemon runs: reload_profiles and SIGHUP read the directory again;
// added, removed and changed profiles take effect at once, and a call in flight finishes on the
// client it started with.
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHomeserver;
using fakes::Reply;
using json = nlohmann::json;


// The values go into the TOML text unescaped, so a quote or backslash in either would break the
// file. The user name is fixed; tests vary only the URL and the password.
std::string profile_text(const std::string& url, const std::string& password) {
  return "server_url = \"" + url + "\"\nusername = \"admin\"\npassword = \"" + password + "\"\n";
}

// `name` comes back to the tests as `server_name` in a health answer, which tells them which
// homeserver served the call.
void script(FakeHomeserver& hs, const std::string& name) {
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "tok"}, {"user_id", "@admin:hs.test"}}));
  hs.on("GET", kVersion, Reply::json(200, {{"server", {{"name", name}, {"version", "1.0"}}}}));
}

// Null `params` leaves the member out of the request. An answer that is not JSON comes back as a
// discarded value, since parsing is told not to throw.
json call(const Daemon& daemon, const std::string& method, const json& params = nullptr) {
  json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (!params.is_null()) body["params"] = params;
  const HttpResponse r = rpc_post(daemon.socket_path(), body.dump());
  return json::parse(r.body, nullptr, false);
}

// The passwords the homeserver's login requests carried, in order.
std::vector<std::string> login_passwords(const FakeHomeserver& hs) {
  std::vector<std::string> out;
  // A login body without a password member is listed as "?", so it fails the comparison instead of
  // being skipped.
  for (const auto& r : hs.requests("POST", kLogin)) out.push_back(r.json().value("password", std::string("?")));
  return out;
}

// Each test gets its own daemon, directory and homeservers. Members are destroyed in reverse
// order, so the daemon goes before the directory and the homeservers it uses.
class ProfileReload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replies are in place before the daemon starts, because start-up already contacts the
    // first profile.
    script(hs_, "first");
    script(other_, "second");
    write_profile(home(), "a", profile_text(hs_.url(), "pw-1"));
    write_profile(home(), "b", profile_text(hs_.url(), "pw-b"));
    daemon_ = std::make_unique<Daemon>(dir_.path());
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->out() << daemon_->err();
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  // Must name the place `write_profile` writes to, since tests overwrite and delete those files
  // through this path.
  std::filesystem::path file(const std::string& name) const { return home() / "tavro/cfg/matrix" / (name + ".toml"); }

  FakeHomeserver hs_;
  FakeHomeserver other_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ProfileReload, AddedRemovedAndChangedTakeEffectAtOnce) {
  ASSERT_EQ(call(*daemon_, "health", {{"profile", "a"}})["result"]["server_name"], "first");
  // A single login serves everything up to here, the start-up check included; the later login
  // lists build on it.
  EXPECT_EQ(login_passwords(hs_), (std::vector<std::string>{"pw-1"}));

  // One difference of each kind before a single reload: `a` gets a new password, `b` loses its
  // file and `c` appears.
  write_profile(home(), "a", profile_text(hs_.url(), "pw-2"));
  std::filesystem::remove(file("b"));
  write_profile(home(), "c", profile_text(other_.url(), "pw-c"));
  const json answer = call(*daemon_, "reload_profiles");
  EXPECT_EQ(answer["result"], json({{"added", {"c"}}, {"changed", {"a"}}, {"removed", {"b"}}})) << answer;
  EXPECT_TRUE(daemon_->wait_stdout(R"([INFO] Reloaded profiles: 2 loaded; added ["c"], removed ["b"], changed ["a"])"))
      << daemon_->out();
  // The per-file lines of start-up are not repeated.
  const std::string out = daemon_->out();
  EXPECT_EQ(out.find("Loaded profile: c"), std::string::npos) << out;

  EXPECT_EQ(call(*daemon_, "list_profiles")["result"], json({"a", "c"}));
  // The changed profile logs in again with its new password; the added one is reachable.
  EXPECT_EQ(call(*daemon_, "health", {{"profile", "a"}})["result"]["server_name"], "first");
  EXPECT_EQ(login_passwords(hs_), (std::vector<std::string>{"pw-1", "pw-2"}));
  EXPECT_EQ(call(*daemon_, "health", {{"profile", "c"}})["result"]["server_name"], "second");
  EXPECT_EQ(call(*daemon_, "health", {{"profile", "b"}})["error"]["message"], "Profile not found: b");

  // Nothing changed: an empty report, and the client (and its login) are kept.
  EXPECT_EQ(call(*daemon_, "reload_profiles")["result"], json({{"added", json::array()}, {"changed", json::array()},
                                                              {"removed", json::array()}}));
  EXPECT_EQ(call(*daemon_, "health", {{"profile", "a"}})["result"]["server_name"], "first");
  EXPECT_EQ(login_passwords(hs_).size(), 2u);
}

TEST_F(ProfileReload, AFileThatNoLongerLoadsIsRemovedWithItsWarning) {
  // The password line is left out, so the text is valid TOML but not a loadable profile.
  write_file(file("b"), "server_url = \"x\"\nusername = \"u\"\n");
  const json answer = call(*daemon_, "reload_profiles");
  EXPECT_EQ(answer["result"]["removed"], json({"b"})) << answer;
  EXPECT_TRUE(daemon_->wait_stderr("[WARN] Failed to parse profile b: ")) << daemon_->err();
  EXPECT_EQ(call(*daemon_, "list_profiles")["result"], json({"a"}));

  // With no file left the implicit profile comes back, as at start-up.
  std::filesystem::remove(file("a"));
  // The answer below lists only `a` as removed, because `b` left the table in the previous reload
  // although its file was still there.
  std::filesystem::remove(file("b"));
  EXPECT_EQ(call(*daemon_, "reload_profiles")["result"],
            json({{"added", {"local"}}, {"changed", json::array()}, {"removed", {"a"}}}));
}

TEST_F(ProfileReload, ACallInFlightFinishesOnItsOldClient) {
  ASSERT_EQ(call(*daemon_, "health", {{"profile", "a"}})["result"]["server_name"], "first");
  // The delay keeps the call open while the profile is reloaded, and the version "slow" marks the
  // reply that was waited for.
  hs_.on("GET", kVersion, Reply::json(200, {{"server", {{"name", "first"}, {"version", "slow"}}}}).after(1500ms));
  // Counted before the slow call starts, so version requests of earlier calls cannot end the wait
  // below.
  const std::size_t before = hs_.requests("GET", kVersion).size();
  // The explicit async policy matters: a deferred task would not run until `get()`, after the
  // reload, and nothing would be in flight.
  auto slow = std::async(std::launch::async, [this] { return call(*daemon_, "health", {{"profile", "a"}}); });
  // Wait until the slow call's first request has reached the first homeserver.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (hs_.requests("GET", kVersion).size() <= before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The password stays "pw-1", so the new URL alone must make the profile count as changed.
  write_profile(home(), "a", profile_text(other_.url(), "pw-1"));
  EXPECT_EQ(call(*daemon_, "reload_profiles")["result"]["changed"], json({"a"}));
  EXPECT_EQ(call(*daemon_, "health", {{"profile", "a"}})["result"]["server_name"], "second");
  const json finished = slow.get();
  EXPECT_EQ(finished["result"]["server_name"], "first") << finished;
  EXPECT_EQ(finished["result"]["version"], "slow") << finished;
}

TEST_F(ProfileReload, HangupDoesTheSame) {
  write_profile(home(), "d", profile_text(other_.url(), "pw-d"));
  // A zero result only says the signal was sent. The reload happens later, so the test waits for
  // its log line before it asks for the list.
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  EXPECT_TRUE(daemon_->wait_stdout(R"(added ["d"], removed [], changed [])")) << daemon_->out();
  // The default action of SIGHUP ends a process, so this shows that the daemon handles it.
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(call(*daemon_, "list_profiles")["result"], json({"a", "b", "d"}));
}

}  // namespace
}  // namespace roomwell::blackbox
