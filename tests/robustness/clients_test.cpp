// Clients that trickle their request, vanish half-way, or never read their answers hold up
// nobody, and the daemon lets go of them (their descriptors) once they are gone.
#include "support.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace roomwell::robust {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
const std::string kListProfiles = R"({"jsonrpc":"2.0","method":"list_profiles","id":7})";
const std::string kListProfilesAnswer = R"({"id":7,"jsonrpc":"2.0","result":["local"]})";

std::string post_rpc(const std::string& body, const std::string& connection = "close") {
  return "POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: " + connection +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits (bounded) until the daemon is back to `count` descriptors or fewer: a connection whose
// client left must not stay open.
bool back_to(pid_t pid, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (open_sockets(pid) <= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Health and an RPC call on both protocols; "" when all were answered right.
std::string serve_others(const fs::path& socket) {
  std::string failures;
  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    if (!health_ok(socket, protocol)) failures += std::string("health ") + blackbox::protocol_name(protocol) + "\n";
    const HttpResponse r = blackbox::rpc_post(socket, kListProfiles, protocol);
    if (r.body != kListProfilesAnswer) failures += "rpc " + r.error + r.body + "\n";
  }
  return failures;
}

class Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    daemon_ = std::make_unique<Daemon>(dir_->path());
    listening_ = daemon_->wait_listening();
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    dir_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(listening_) << daemon_->err();
    baseline_ = open_sockets(daemon_->pid());
  }
  void TearDown() override {
    EXPECT_TRUE(daemon_->running()) << daemon_->err();
    EXPECT_TRUE(back_to(daemon_->pid(), baseline_)) << "descriptors: " << open_sockets(daemon_->pid())
                                                    << ", before: " << baseline_;
    EXPECT_EQ(serve_others(socket()), "");
  }
  static fs::path socket() { return daemon_->socket_path(); }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline bool listening_ = false;
  std::size_t baseline_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Slow clients: each sends its request in a handful of pieces about a second apart, all at
// the same time, while other clients come and go.

struct SlowCase {
  const char* name;
  std::string request;
  bool http2;
  std::string expected;  // HTTP/1: the answer ends with this; HTTP/2: the body of stream 1
};

std::vector<SlowCase> slow_cases() {
  Http2Client h2;
  h2.submit("POST", "/rpc", {{"content-type", "application/json"}}, kListProfiles);
  return {
      {"http1_request_line", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, kHealthBody},
      {"http1_body", post_rpc(kListProfiles), false, kListProfilesAnswer},
      {"http2_preface_and_request", h2.output(), true, kListProfilesAnswer},
  };
}

TEST_F(Clients, SlowClientsHoldUpNobody) {
  constexpr int kPieces = 5;
  const auto cases = slow_cases();
  std::vector<std::unique_ptr<Background<std::string>>> slow;
  for (const SlowCase& c : cases) {
    slow.push_back(std::make_unique<Background<std::string>>([&c, path = socket()]() -> std::string {
      RawConnection connection(path);
      const std::size_t piece = (c.request.size() + kPieces - 1) / kPieces;
      for (std::size_t at = 0; at < c.request.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(900ms);
        if (!connection.send(c.request.substr(at, piece))) return std::string(c.name) + ": send failed";
      }
      if (!c.http2) {
        const std::string answer = connection.read_until_closed(10s);
        return answer.starts_with("HTTP/1.1 200") && answer.ends_with(c.expected) ? "" : c.name + (": " + answer);
      }
      // The answer's DATA frame carries the body as it is.
      std::string frames;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        frames += connection.read_at_least(1, 200ms);
        if (frames.find(c.expected) != std::string::npos) return "";
      }
      return std::string(c.name) + ": no answer";
    }));
  }
  // While they trickle, others are served: rounds until the slow ones are done.
  std::string failures;
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < until) failures += serve_others(socket());
  EXPECT_EQ(failures, "");
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(slow[i]->join(), "") << cases[i].name;
}

// ---------------------------------------------------------------------------------------------
// Clients that vanish mid-request or mid-response, many times over.

struct VanishCase {
  const char* name;
  std::string bytes;        // sent, then the client reads `read_first` bytes and closes
  std::size_t read_first;
};
void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string h2_requests(int count, const std::string& path, bool cut_in_half) {
  Http2Client client;
  for (int i = 0; i < count; ++i) {
    if (path == "/rpc") {
      client.submit("POST", path, {{"content-type", "application/json"}}, kListProfiles);
    } else {
      client.submit("GET", path);
    }
  }
  std::string bytes = client.output();
  if (cut_in_half) bytes.resize(bytes.size() / 2);
  return bytes;
}

std::vector<VanishCase> vanish_cases() {
  const std::string big = "GET /openrpc.json HTTP/1.1\r\nHost: x\r\n\r\n";
  return {
      {"http1_half_request_line", "GET /heal", 0},
      {"http1_half_headers", "GET /health HTTP/1.1\r\nHost: x\r\nAcc", 0},
      {"http1_half_body", post_rpc(kListProfiles).substr(0, post_rpc(kListProfiles).size() - 10), 0},
      {"http1_pipelined_unread", repeated(big, 100), 0},
      {"http1_pipelined_part_read", repeated(big, 100), 3000},
      {"http2_half_preface", kPreface.substr(0, 12), 0},
      {"http2_half_frames", h2_requests(10, "/rpc", true), 0},
      {"http2_streams_unread", h2_requests(100, "/openrpc.json", false), 0},
      {"http2_streams_part_read", h2_requests(100, "/openrpc.json", false), 3000},
  };
}

class VanishingClients : public Clients, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishingClients, LeaveNothingBehind) {
  const VanishCase& c = GetParam();
  for (int round = 0; round < 20; ++round) {
    RawConnection connection(socket());
    ASSERT_TRUE(connection.connected());
    (void)connection.send(c.bytes);  // may fail once the daemon has answered and closed
    const std::size_t got = c.read_first > 0 ? connection.read_at_least(c.read_first, 10s).size() : 0;
    EXPECT_GE(got, c.read_first);
    connection.close();
    if (round % 5 == 0) {
      EXPECT_EQ(serve_others(socket()), "") << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Binary, VanishingClients, ::testing::ValuesIn(vanish_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Clients that keep asking and never read: the daemon's writes to them stall (the socket
// buffer, or the HTTP/2 flow-control window, fills up), and only theirs.

struct NeverReadCase {
  const char* name;
  std::string bytes;
};
void PrintTo(const NeverReadCase& c, std::ostream* os) { *os << c.name; }

std::string h2_never_read(std::uint32_t window) {
  Http2Client client(window);
  for (int i = 0; i < 100; ++i) client.submit("GET", "/openrpc.json");
  return client.output();
}

std::vector<NeverReadCase> never_read_cases() {
  return {
      {"http1_pipeline", repeated("GET /openrpc.json HTTP/1.1\r\nHost: x\r\n\r\n", 2000)},
      {"http2_default_window", h2_never_read(65535)},
      {"http2_zero_window", h2_never_read(0)},
  };
}

class NeverReadingClients : public Clients, public ::testing::WithParamInterface<NeverReadCase> {};

TEST_P(NeverReadingClients, StallOnlyThemselves) {
  const NeverReadCase& c = GetParam();
  std::vector<std::unique_ptr<StallingClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<StallingClient>(socket()));
    ASSERT_TRUE(stalled.back()->connected());
    // The daemon stops reading once its answers pile up; whatever it took is in flight.
    EXPECT_GT(stalled.back()->send_for(c.bytes, 300ms), 0u);
  }
  EXPECT_EQ(serve_others(socket()), "");
  // And again after a second round of requests they will never read.
  for (auto& client : stalled) (void)client->send_for(c.bytes, 100ms);
  EXPECT_EQ(serve_others(socket()), "");
  stalled.clear();
}

INSTANTIATE_TEST_SUITE_P(Binary, NeverReadingClients, ::testing::ValuesIn(never_read_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace roomwell::robust
