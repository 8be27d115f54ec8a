// Homeservers that reset, answer garbage, answer a byte at a time, trickle or never answer:
// with TAVRO_HTTP_TIMEOUT_SECS=2 every homeserver method ends with its answer (an error where
// the method reports one), and the daemon serves other calls meanwhile.
#include "support.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::robust {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLogin = "/_matrix/client/v3/login";

// How the homeserver behind profile "fault_<name>" answers everything but the login (which
// succeeds) or, for the raw ones, everything.
struct Fault {
  const char* name;
  std::function<Reply()> reply;             // a scripted fake, or
  std::optional<RawHomeserver::Mode> raw;   // a homeserver misbehaving below HTTP
};

const Fault kFaults[] = {
    {"closes", [] { return Reply::close(); }, std::nullopt},
    {"resets", nullptr, RawHomeserver::Mode::Reset},
    {"garbage", [] { return Reply::garbage(); }, std::nullopt},
    {"one_byte_at_a_time",
     [] { return Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Not allowed"}}).one_byte_at_a_time(); },
     std::nullopt},
    {"html_error", [] { return Reply::text(502, "<html><body>Bad gateway</body></html>"); }, std::nullopt},
    {"never_answers", [] { return Reply::never_answer(); }, std::nullopt},
    {"trickles", nullptr, RawHomeserver::Mode::Trickle},
};

struct Call {
  const char* method;
  json params;
  bool error;  // the method reports the failure; the others degrade to a result
};

std::vector<Call> calls() {
  return {
      {"health", json::object(), false},
      {"list_users", json::object(), true},
      {"list_rooms", json::object(), false},
      {"server_stats", json::object(), false},
      {"send_message", {{"room_id", "!r:hs"}, {"body", "hello"}}, true},
      {"get_messages", {{"room_id", "!r:hs"}}, true},
      {"create_user", {{"username", "u1"}, {"password", "pw1"}, {"admin", false}}, true},
  };
}

bool known_error_text(const std::string& message) {
  for (const char* prefix : {"Connection failed: ", "Matrix API error: ", "No access token set", "RPC error: "}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

TEST(HomeserverFaults, EveryCallEndsAndOthersAreServed) {
  FakeHomeserver good;
  good.on("GET", "/_matrix/federation/v1/version",
          Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.99.0"}}}}));
  std::vector<std::unique_ptr<FakeHomeserver>> fakes;
  std::vector<std::unique_ptr<RawHomeserver>> raws;
  TempDir dir;
  // "aaa" comes first and is the one the start-up check contacts.
  blackbox::write_profile(dir.path() / "home", "aaa", profile_text(good.url(), "", ""));
  for (const Fault& f : kFaults) {
    std::string url;
    if (f.raw) {
      raws.push_back(std::make_unique<RawHomeserver>(*f.raw));
      url = raws.back()->url();
    } else {
      fakes.push_back(std::make_unique<FakeHomeserver>());
      fakes.back()->on("POST", kLogin, Reply::json(200, {{"access_token", "tok"}, {"user_id", "@admin:hs"}}));
      fakes.back()->set_default(f.reply());
      url = fakes.back()->url();
    }
    blackbox::write_profile(dir.path() / "home", std::string("fault_") + f.name,
                            profile_text(url, "admin", "pw", "regtok"));
  }
  DaemonOptions options;
  options.env["TAVRO_HTTP_TIMEOUT_SECS"] = "2";
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path socket = daemon.socket_path();

  // Every call on every faulty profile at once; each takes at most a few homeserver exchanges
  // of 2 s, far below the client's own 30 s limit (which would show as status 0).
  struct Outcome {
    std::string label;
    bool expect_error = false;
    RpcAnswer answer;
    double seconds = 0;
  };
  std::atomic<std::size_t> finished{0};
  std::vector<std::unique_ptr<Background<Outcome>>> running;
  for (const Fault& f : kFaults) {
    for (const Call& c : calls()) {
      running.push_back(std::make_unique<Background<Outcome>>([socket, c, name = std::string(f.name), &finished] {
        Outcome o;
        o.label = name + "/" + c.method;
        o.expect_error = c.error;
        json params = c.params;
        params["profile"] = "fault_" + name;
        const auto start = std::chrono::steady_clock::now();
        o.answer = rpc_call(socket, c.method, params);
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++finished;
        return o;
      }));
    }
  }

  // Meanwhile: health and a local method, over and over, until the homeserver calls are done.
  std::string others;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (finished < running.size() && std::chrono::steady_clock::now() < until) {
    if (!health_ok(socket, Protocol::Http1)) others += "health http1\n";
    if (!health_ok(socket, Protocol::Http2)) others += "health http2\n";
    const RpcAnswer profiles = rpc_call(socket, "list_profiles");
    if (!profiles.body.is_object() || !profiles.body.contains("result")) others += "list_profiles " + profiles.http.body;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(others, "");

  for (auto& r : running) {
    const Outcome& o = r->join();
    SCOPED_TRACE(o.label);
    ASSERT_EQ(o.answer.http.status, 200) << o.answer.http.error;
    ASSERT_TRUE(o.answer.body.is_object()) << o.answer.http.body;
    EXPECT_EQ(o.answer.body.value("id", 0), 1);
    if (o.expect_error) {
      EXPECT_EQ(o.answer.error_code(), -32000) << o.answer.http.body;
      EXPECT_TRUE(known_error_text(o.answer.error_message())) << o.answer.http.body;
    } else {
      EXPECT_TRUE(o.answer.body.contains("result")) << o.answer.http.body;
    }
    std::printf("%-36s %5.2f s  %s\n", o.label.c_str(), o.seconds, o.answer.http.body.substr(0, 100).c_str());
  }
  EXPECT_TRUE(daemon.running());
  EXPECT_TRUE(health_ok(socket));
}

}  // namespace
}  // namespace roomwell::robust
