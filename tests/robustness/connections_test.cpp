// Many connections at once: idle ones held while others are served, concurrent clients on both
// protocols, and the descriptor limit reached while accepted connections carry on.
#include "support.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace roomwell::robust {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);

// Waits (bounded) until the daemon holds at most / at least `count` descriptors.
bool wait_descriptors(pid_t pid, std::size_t count, bool at_least) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t now = open_sockets(pid);
    if (at_least ? now >= count : now <= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One whole HTTP/1.1 answer (head and content-length body) from a raw connection.
std::string read_answer(RawConnection& connection) {
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    answer += connection.read_at_least(1, 200ms);
    const auto end = answer.find("\r\n\r\n");
    const auto length_at = answer.find("content-length: ");
    if (end == std::string::npos || length_at == std::string::npos) continue;
    const std::size_t length = std::stoul(answer.substr(length_at + 16));
    if (answer.size() >= end + 4 + length) return answer;
  }
  return answer;
}

std::string keep_alive_get(RawConnection& connection, const std::string& target) {
  if (!connection.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
  return read_answer(connection);
}

TEST(IdleConnections, ThousandHeldWhileOthersAreServed) {
  constexpr std::size_t kIdle = 1000;
  if (raise_open_files_limit() < kIdle + 200) GTEST_SKIP() << "the hard open-files limit is below " << kIdle + 200;
  TempDir dir;
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const std::size_t baseline = open_sockets(daemon.pid());

  // Idle in every way a connection can be: nothing sent, half a request line, the HTTP/2
  // preface without a request.
  std::vector<RawConnection> idle;
  idle.reserve(kIdle);
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.emplace_back(daemon.socket_path());
    ASSERT_TRUE(idle.back().connected()) << i;
    const std::string first = i % 3 == 1 ? "GET /heal" : i % 3 == 2 ? kPreface : "";
    ASSERT_TRUE(first.empty() || idle.back().send(first)) << i;
  }
  // Accepted, not merely waiting in the backlog.
  EXPECT_TRUE(wait_descriptors(daemon.pid(), baseline + kIdle, true)) << open_sockets(daemon.pid());

  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    SCOPED_TRACE(blackbox::protocol_name(protocol));
    EXPECT_TRUE(health_ok(daemon.socket_path(), protocol));
    const RpcAnswer profiles = rpc_call(daemon.socket_path(), "list_profiles", nullptr, protocol);
    EXPECT_EQ(profiles.body, json::parse(R"({"id":1,"jsonrpc":"2.0","result":["local"]})")) << profiles.http.body;
  }

  idle.clear();
  EXPECT_TRUE(wait_descriptors(daemon.pid(), baseline, false)) << open_sockets(daemon.pid());
  EXPECT_TRUE(health_ok(daemon.socket_path()));
  EXPECT_TRUE(daemon.running());
}

// Many clients at once, each with several requests on new connections, and one HTTP/2
// connection with many streams in flight: every request gets its own right answer.
TEST(ConcurrentClients, EveryRequestAnswered) {
  TempDir dir;
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path socket = daemon.socket_path();
  constexpr int kThreads = 32;
  constexpr int kRequests = 12;

  std::vector<std::unique_ptr<Background<std::string>>> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.push_back(std::make_unique<Background<std::string>>([socket, t] {
      std::string failures;
      for (int i = 0; i < kRequests; ++i) {
        const Protocol protocol = (t + i) % 2 == 0 ? Protocol::Http1 : Protocol::Http2;
        const int id = t * 1000 + i;
        const std::string call = R"({"jsonrpc":"2.0","method":"list_profiles","id":)" + std::to_string(id) + "}";
        const HttpResponse r = i % 3 == 0 ? blackbox::http_get(socket, "/health", protocol)
                                          : blackbox::rpc_post(socket, call, protocol);
        const std::string expected = i % 3 == 0 ? std::string(kHealthBody)
                                                : R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":["local"]})";
        if (r.status != 200 || r.body != expected) failures += std::to_string(id) + ": " + r.error + r.body + "\n";
      }
      return failures;
    }));
  }

  RawConnection h2(socket);
  ASSERT_TRUE(h2.connected());
  Http2Client client;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(client.submit("POST", "/rpc", {{"content-type", "application/json"}},
                                R"({"jsonrpc":"2.0","method":"list_profiles","id":)" + std::to_string(i) + "}"));
  }
  const bool answered = exchange_until(
      h2, client,
      [&] {
        for (auto id : ids) {
          if (!client.stream(id)->closed) return false;
        }
        return true;
      },
      30s);
  EXPECT_TRUE(answered);
  for (int i = 0; i < 100; ++i) {
    const auto* s = client.stream(ids[i]);
    EXPECT_EQ(s->status, 200) << i;
    EXPECT_EQ(s->body, R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":["local"]})");
  }
  for (auto& c : clients) EXPECT_EQ(c->join(), "");
}

// Out of descriptors: connections accepted before go on being served on both protocols, a
// call that needs a file gets its error, and everything works again once the clients let go.
// (Reporting the accept failures and recovering is covered by the black-box suite.)
TEST(DescriptorExhaustion, AcceptedConnectionsCarryOn) {
  if (built_with_ubsan()) GTEST_SKIP() << "UBSan reports false vptr faults while no descriptor is free";
  TempDir dir;
  DaemonOptions options;
  options.open_files_limit = 64;
  options.cpus = 2;
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path socket = daemon.socket_path();

  RawConnection h1(socket);
  ASSERT_TRUE(keep_alive_get(h1, "/health").starts_with("HTTP/1.1 200"));
  RawConnection h2(socket);
  Http2Client client;
  const auto first = client.submit("GET", "/health");
  ASSERT_TRUE(exchange_until(h2, client, [&] { return client.stream(first)->closed; }, 10s));

  std::vector<RawConnection> held;
  for (int i = 0; i < 100; ++i) {
    held.emplace_back(socket);
    ASSERT_TRUE(held.back().connected()) << i;
  }
  ASSERT_TRUE(daemon.wait_stderr("[ERROR] Accept error: Too many open files (os error 24)")) << daemon.err();

  const std::string during = keep_alive_get(h1, "/health");
  EXPECT_TRUE(during.starts_with("HTTP/1.1 200")) << during;
  EXPECT_NE(during.find(kHealthBody), std::string::npos);
  const auto second = client.submit("GET", "/health");
  ASSERT_TRUE(exchange_until(h2, client, [&] { return client.stream(second)->closed; }, 10s));
  EXPECT_EQ(client.stream(second)->status, 200);
  EXPECT_EQ(client.stream(second)->body, kHealthBody);
  // Saving the configuration needs a descriptor for its temporary file.
  const std::string update = R"({"jsonrpc":"2.0","id":1,"method":"update_config","params":{"ui_port":1}})";
  ASSERT_TRUE(h1.send("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(update.size()) +
                      "\r\n\r\n" + update));
  const std::string refused = read_answer(h1);
  EXPECT_NE(refused.find(R"x({"error":{"code":-32000,"message":"IO error: Too many open files (os error 24)"})x"),
            std::string::npos)
      << refused;

  held.clear();
  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    EXPECT_TRUE(health_ok(socket, protocol)) << blackbox::protocol_name(protocol);
  }
  EXPECT_EQ(rpc_call(socket, "update_config", {{"ui_port", 2}}).http.body, R"({"id":1,"jsonrpc":"2.0","result":true})");
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace roomwell::robust
