// The daemon's life as systemd and a newcomer meet it: the way out on SIGTERM and SIGINT, one
// instance per socket, --help and --version, and the modes of the files it creates.
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "process.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHomeserver;
using fakes::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHealthCall = R"({"jsonrpc":"2.0","id":7,"method":"health","params":{}})";

std::string profile_text(const std::string& url) {
  return "server_url = \"" + url + "\"\nusername = \"admin\"\npassword = \"pw\"\n";
}

// A homeserver that logs "admin" in with token "tok-1" and answers the version probe after `delay`.
void script(FakeHomeserver& hs, std::chrono::milliseconds delay) {
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "tok-1"}, {"user_id", "@admin:x"}}));
  hs.on("POST", kLogout, Reply::json(200, json::object()));
  hs.on("GET", kVersion, Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.2"}}}}).after(delay));
}

// Waits until the homeserver has seen `count` version requests (the probe at start-up is one).
bool wait_requests(const FakeHomeserver& hs, const char* method, const std::string& path, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (hs.requests(method, path).size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Profile "alpha" on a homeserver scripted by script(hs, 0ms); each test starts the daemon itself,
// or through start().
class AlphaDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    script(hs, 0ms);
    write_profile(dir.path() / "home", "alpha", profile_text(hs.url()));
  }

  // Starts the daemon and waits until it listens and the homeserver has seen its start-up probe.
  void start() {
    daemon_ = std::make_unique<Daemon>(dir.path());
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->err();
    ASSERT_TRUE(wait_requests(hs, "GET", kVersion, 1));
  }

  // Sends a health call whose version probe gets `probe`, and waits until the homeserver has seen
  // that probe: the call is in flight, its answer in `slow`.
  void start_slow_call(Reply probe, Protocol protocol = Protocol::Http1) {
    hs.on("GET", kVersion, std::move(probe));
    const fs::path socket = daemon_->socket_path();
    slow = std::async(std::launch::async, [socket, protocol] { return rpc_post(socket, kHealthCall, protocol); });
    ASSERT_TRUE(wait_requests(hs, "GET", kVersion, 2));
  }

  FakeHomeserver hs;
  TempDir dir;
  std::unique_ptr<Daemon> daemon_;
  std::future<HttpResponse> slow;
};

Reply slow_version(std::chrono::milliseconds delay) {
  return Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.2"}}}}).after(delay);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------------------------
// The way out

class Shutdown : public AlphaDaemon, public ::testing::WithParamInterface<int> {};

// The whole way out: records logged just before the signal reach the file, a call in flight is
// answered, the homeserver sees the logout of the session, the socket file goes, exit status 0.
TEST_P(Shutdown, AnswersLogsOutRemovesSocket) {
  ASSERT_NO_FATAL_FAILURE(start());
  Daemon& daemon = *daemon_;
  const fs::path socket = daemon.socket_path();
  ASSERT_NO_FATAL_FAILURE(start_slow_call(slow_version(1500ms)));
  // Three ERROR lines right before the signal.
  std::vector<RawConnection> bad;
  for (int i = 0; i < 3; ++i) {
    bad.emplace_back(socket);
    ASSERT_TRUE(bad.back().send("NOT HTTP AT ALL\r\n\r\n"));
    // The 400 answer is written just before the line is logged.
    EXPECT_EQ(bad.back().read_at_least(12, 2s).substr(0, 12), "HTTP/1.1 400");
  }
  ASSERT_EQ(::kill(daemon.pid(), GetParam()), 0);
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout) << "the call ended before the signal";

  const HttpResponse answer = slow.get();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_NE(answer.body.find(R"("healthy":true)"), std::string::npos) << answer.body;
  const auto status = daemon.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << daemon.err();

  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the socket file stayed";
  const auto logouts = hs.requests("POST", kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].header("authorization").value_or(""), "Bearer tok-1");
  const std::string log = daemon.log_files();
  std::size_t errors = 0;
  for (std::size_t at = log.find("Connection error: "); at != std::string::npos; at = log.find("Connection error: ", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 3u) << log;
  EXPECT_NE(log.find("Shutting down"), std::string::npos) << log;
  EXPECT_NE(daemon.out().find("[INFO] Shutting down"), std::string::npos) << daemon.out();
  EXPECT_NE(log.find("Logged out profile 'alpha'"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Binary, Shutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return std::string(p.param == SIGTERM ? "sigterm" : "sigint"); });

// Over h2c too: the stream in flight is answered, then the connection closes (after a GOAWAY).
class ShutdownHttp2 : public AlphaDaemon {};

TEST_F(ShutdownHttp2, AnswersTheStreamInFlight) {
  ASSERT_NO_FATAL_FAILURE(start());
  Daemon& daemon = *daemon_;
  ASSERT_NO_FATAL_FAILURE(start_slow_call(slow_version(1000ms), Protocol::Http2));
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  const HttpResponse answer = slow.get();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_NE(answer.body.find(R"("healthy":true)"), std::string::npos) << answer.body;
  const auto status = daemon.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << daemon.err();
}

// A second signal during the way out ends the process at once with status 1, without waiting
// for the call in flight.
class ShutdownSecondSignal : public AlphaDaemon {};

TEST_F(ShutdownSecondSignal, ExitsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  Daemon& daemon = *daemon_;
  ASSERT_NO_FATAL_FAILURE(start_slow_call(Reply::never_answer()));
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon.wait_stdout("Shutting down"));
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  const auto status = daemon.wait_exit(5s);
  ASSERT_TRUE(status.has_value()) << "still running after the second signal";
  EXPECT_EQ(*status, 1);
  (void)slow.get();
}

// A call still running after the grace time has its connection closed; the way out goes on.
class ShutdownDrainLimit : public AlphaDaemon {};

TEST_F(ShutdownDrainLimit, ClosesLateCalls) {
  ASSERT_NO_FATAL_FAILURE(start());
  Daemon& daemon = *daemon_;
  ASSERT_NO_FATAL_FAILURE(start_slow_call(Reply::never_answer()));
  const fs::path socket = daemon.socket_path();
  RawConnection idle(socket);  // kept open without a request: closed at once
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  bool closed = false;
  (void)idle.read_until_closed(5s, &closed);
  EXPECT_TRUE(closed) << "an idle connection was kept open";
  const HttpResponse late = slow.get();
  EXPECT_EQ(late.status, 0) << "the call was answered after all: " << late.body;
  const auto status = daemon.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << daemon.err();
  EXPECT_NE(daemon.err().find("[WARN] Closing 1 connection(s) whose calls did not end within 10 s"), std::string::npos)
      << daemon.err();
  EXPECT_EQ(hs.requests("POST", kLogout).size(), 1u);
}

// Someone else's file at the socket path by the time of the way out stays where it is.
TEST(ShutdownForeignSocket, LeftAlone) {
  TempDir dir;
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path socket = daemon.socket_path();
  fs::rename(socket, socket.parent_path() / "moved.sock");
  write_file(socket, "not ours\n");
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  const auto status = daemon.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read_file(socket), "not ours\n");
}

// A signal during the start-up check (the homeserver is slow to answer the probe) ends start-up:
// no socket is bound, the session opened by the check is logged out, exit status 0.
class ShutdownDuringStartup : public AlphaDaemon {};

TEST_F(ShutdownDuringStartup, LogsOutAndLeaves) {
  hs.on("GET", kVersion, Reply::never_answer());
  Daemon daemon(dir.path());
  ASSERT_TRUE(wait_requests(hs, "GET", kVersion, 1));
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  const auto status = daemon.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << daemon.err();
  EXPECT_EQ(daemon.out().find("Server listening on "), std::string::npos);
  EXPECT_EQ(hs.requests("POST", kLogout).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// One instance per socket

class SingleInstance : public AlphaDaemon {};

TEST_F(SingleInstance, SecondStartRefusedFirstKeepsServing) {
  Daemon first(dir.path());
  ASSERT_TRUE(first.wait_listening()) << first.err();
  const fs::path socket = first.socket_path();
  struct stat before {};
  ASSERT_EQ(::stat(socket.c_str(), &before), 0);

  TempDir other;
  DaemonOptions same_home;
  same_home.env["HOME"] = first.home().string();
  Daemon second(other.path(), same_home);
  const auto status = second.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(lines_starting(second.err_lines(), "Error: "),
            std::vector<std::string>{"Error: another instance is listening on " + socket.string()})
      << second.err();

  struct stat after {};
  ASSERT_EQ(::stat(socket.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the socket file was replaced";
  EXPECT_EQ(http_get(socket, "/health").status, 200);
  // The refused start had logged in for its start-up check: that session is logged out, the
  // first one's is not.
  EXPECT_EQ(hs.requests("POST", kLogin).size(), 2u);
  EXPECT_EQ(hs.requests("POST", kLogout).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// --help, --version and other arguments

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
};
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ServerArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Each answers without binding, writing or logging anything: the running daemon keeps its socket
// and the fresh HOME stays empty.
TEST_P(ServerArguments, AnswerAndTouchNothing) {
  const auto& c = GetParam();
  TempDir dir;
  Daemon running(dir.path());
  ASSERT_TRUE(running.wait_listening()) << running.err();
  TempDir fresh;
  fs::create_directory(fresh.path() / "home");
  std::vector<std::string> argv{ROOMWELL_SERVER_BINARY};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  for (const fs::path& home : {running.home(), fresh.path() / "home"}) {
    const ProcessRun run = run_process(argv, {"HOME=" + home.string()}, "", 10s);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const auto& text : c.out_has) EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
    for (const auto& text : c.err_has) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    }
  }
  EXPECT_TRUE(fs::is_empty(fresh.path() / "home"));
  EXPECT_EQ(http_get(running.socket_path(), "/health").status, 200);
}

const ArgumentCase kArgumentCases[] = {
    {"help", {"--help"}, 0, {"Usage: tavro_roomwell_server", "TAVRO_SOCKET_DIR", "TAVRO_LOG", "man tavro_roomwell_server"}, {}},
    {"short_help", {"-h"}, 0, {"Usage: tavro_roomwell_server"}, {}},
    {"version", {"--version"}, 0, {"tavro_roomwell_server 0.1.0\n"}, {}},
    {"unknown_option", {"--port=1"}, 2, {}, {"unknown option '--port=1'", "tavro_roomwell_server --help"}},
    {"argument", {"start"}, 2, {}, {"unexpected argument 'start'", "--help"}},
    {"help_and_more", {"--help", "x"}, 2, {}, {"--help"}},
};

INSTANTIATE_TEST_SUITE_P(Binary, ServerArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Modes of the files the service creates, whatever the umask

class FileModes : public ::testing::TestWithParam<unsigned> {};

TEST_P(FileModes, PrivateFilesExistingKeepTheirs) {
  TempDir dir;
  DaemonOptions options;
  options.umask_value = GetParam();
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path tavro = daemon.home() / "tavro";

  // The log files and every directory below tavro/var/logs.
  std::size_t logs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tavro / "var/logs")) {
    const unsigned expected = entry.is_directory() ? 0700u : 0600u;
    EXPECT_EQ(mode_of(entry.path()), expected) << entry.path();
    if (entry.is_regular_file()) ++logs;
  }
  EXPECT_GT(logs, 0u);
  EXPECT_EQ(mode_of(tavro / "var/logs"), 0700u);
  EXPECT_EQ(mode_of(tavro / "var"), 0700u);

  // The configuration file and its directory, written by update_config.
  const std::string update = R"({"jsonrpc":"2.0","id":1,"method":"update_config","params":{"config":{"ui_port":8090,"server_socket_path":"/tmp/x.sock"}}})";
  ASSERT_EQ(rpc_post(daemon.socket_path(), update).status, 200);
  EXPECT_EQ(mode_of(tavro / "cfg/tavro_roomwell.toml"), 0600u);
  EXPECT_EQ(mode_of(tavro / "cfg"), 0700u);

  // An existing file keeps the mode its owner gave it.
  ASSERT_EQ(::chmod((tavro / "cfg/tavro_roomwell.toml").c_str(), 0640), 0);
  ASSERT_EQ(rpc_post(daemon.socket_path(), update).status, 200);
  EXPECT_EQ(mode_of(tavro / "cfg/tavro_roomwell.toml"), 0640u);
}

INSTANTIATE_TEST_SUITE_P(Binary, FileModes, ::testing::Values(022u, 0u, 0277u), [](const auto& p) {
  char name[16];
  std::snprintf(name, sizeof name, "umask_%04o", p.param);
  return std::string(name);
});

}  // namespace
}  // namespace roomwell::blackbox
