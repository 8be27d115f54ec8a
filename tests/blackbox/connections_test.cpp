// Connections to the real binary: both protocols on one socket, clients that stall or send
// garbage hold up nobody.
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "client.hpp"
#include "daemon.hpp"
#include "shared_daemon.hpp"

namespace roomwell::blackbox {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHealth = R"({"service":"tavro_roomwell","status":"ok","version":"0.1.0"})";
// The HTTP/2 client connection preface and an empty SETTINGS frame.
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);

class Connections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SharedDaemon::start(); }
  static void TearDownTestSuite() { SharedDaemon::stop(); }
};

TEST_F(Connections, BothProtocolsOnOneSocket) {
  Daemon* daemon = SharedDaemon::get();
  ASSERT_NE(daemon, nullptr);
  for (int round = 0; round < 2; ++round) {
    const HttpResponse h1 = http_get(daemon->socket_path(), "/health", Protocol::Http1);
    const HttpResponse h2 = http_get(daemon->socket_path(), "/health", Protocol::Http2);
    EXPECT_EQ(h1.http_version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h2.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h1.body, kHealth);
    EXPECT_EQ(h2.body, kHealth);
  }
  // At the byte level: the preface gets a SETTINGS frame back (type 4 at offset 3), a request
  // line an HTTP/1.1 status line.
  RawConnection h2(daemon->socket_path());
  ASSERT_TRUE(h2.send(kPreface));
  RawConnection h1(daemon->socket_path());
  ASSERT_TRUE(h1.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string h1_answer = h1.read_until_closed(10s);
  EXPECT_TRUE(h1_answer.starts_with("HTTP/1.1 200")) << h1_answer;
  const std::string h2_answer = h2.read_at_least(9, 10s);
  ASSERT_GE(h2_answer.size(), 9u);
  EXPECT_EQ(h2_answer[3], '\x04');
}

// Clients that connect and stall, mid-way or before the first byte, do not delay others.
TEST_F(Connections, StalledClientsHoldUpNobody) {
  Daemon* daemon = SharedDaemon::get();
  ASSERT_NE(daemon, nullptr);
  std::vector<RawConnection> stalled;
  const std::vector<std::string> partials = {
      "", "GET /hea", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{", kPreface.substr(0, 10), kPreface};
  for (const auto& partial : partials) {
    stalled.emplace_back(daemon->socket_path());
    ASSERT_TRUE(stalled.back().connected());
    if (!partial.empty()) {
      ASSERT_TRUE(stalled.back().send(partial));
    }
  }
  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    const HttpResponse r = http_get(daemon->socket_path(), "/health", protocol);
    EXPECT_EQ(r.status, 200) << r.error;
    const HttpResponse rpc = rpc_post(daemon->socket_path(), R"({"method":"list_profiles","id":1})", protocol);
    EXPECT_EQ(rpc.status, 200) << rpc.error;
  }
}

// A malformed request gets 400 and a closed connection, one ERROR line, and the next client is
// served. Its own daemon, so that no other test's connection adds a line.
TEST(MalformedRequest, AnsweredAndLoggedOnce) {
  TempDir dir;
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  RawConnection bad(daemon.socket_path());
  ASSERT_TRUE(bad.send("THIS IS NOT HTTP\r\n\r\n"));
  bool closed = false;
  const std::string answer = bad.read_until_closed(10s, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(daemon.wait_stderr("[ERROR] Connection error: "));
  EXPECT_EQ(http_get(daemon.socket_path(), "/health").body, kHealth);
  EXPECT_EQ(lines_starting(daemon.err_lines(), "[ERROR] Connection error: ").size(), 1u) << daemon.err();
}

}  // namespace
}  // namespace roomwell::blackbox
