// The daemon's files under pressure: a log root and a configuration directory it cannot write
// (a regular file where the directory belongs, or a read-only bind mount), and SIGKILL in the
// middle of a storm of configuration writes.
#include "support.hpp"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace roomwell::robust {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Where the daemon cannot write: as root, permission bits stop nobody, so either a regular file
// sits where the directory belongs, or the directory is bound read-only (robust_launcher).
enum class Block { FileInTheWay, ReadOnlyMount };

struct ReadOnlyCase {
  const char* name;
  Block block;
  const char* reason;  // the system's text for the failure
};
void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

const ReadOnlyCase kReadOnlyCases[] = {
    {"file_in_the_way", Block::FileInTheWay, "Not a directory (os error 20)"},
    {"read_only_mount", Block::ReadOnlyMount, "Read-only file system (os error 30)"},
};

// Prepares `dir` (a directory the daemon needs to write in) for the case; adds the mount to
// `options`. False when the case cannot be set up here.
bool block(const ReadOnlyCase& c, const fs::path& dir, DaemonOptions& options) {
  if (c.block == Block::FileInTheWay) {
    blackbox::write_file(dir, "not a directory\n");
    return true;
  }
  if (!can_mount_read_only()) return false;
  fs::create_directories(dir);
  options.env["ROOMWELL_ROBUST_READONLY"] = dir.string();
  return true;
}

class ReadOnlyLogRoot : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyLogRoot, ServesAndSaysWhy) {
  const ReadOnlyCase& c = GetParam();
  TempDir dir;
  DaemonOptions options;
  if (!block(c, dir.path() / "home/tavro/var/logs", options)) GTEST_SKIP() << "no read-only bind mounts here";
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const std::string failure = std::string("tavro-logger: write failed: ") + c.reason;
  EXPECT_TRUE(daemon.wait_stderr(failure)) << daemon.err();
  // Every line it could not write is reported the same way, and nothing else breaks.
  for (const auto& line : daemon.err_lines()) {
    if (line.starts_with("tavro-logger: ")) {
      EXPECT_EQ(line, failure);
    }
  }
  for (int i = 0; i < 20; ++i) {
    RawConnection bad(daemon.socket_path());  // logs an ERROR line, which cannot be written either
    ASSERT_TRUE(bad.send("NOT HTTP\r\n\r\n"));
    EXPECT_TRUE(bad.read_until_closed(10s).starts_with("HTTP/1.1 400"));
  }
  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    EXPECT_TRUE(health_ok(daemon.socket_path(), protocol));
    EXPECT_EQ(rpc_call(daemon.socket_path(), "list_profiles", nullptr, protocol).http.body,
              R"({"id":1,"jsonrpc":"2.0","result":["local"]})");
  }
  EXPECT_NE(daemon.err().find("[ERROR] Connection error: "), std::string::npos) << "console lines go on";
  EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Binary, ReadOnlyLogRoot, ::testing::ValuesIn(kReadOnlyCases),
                         [](const auto& p) { return std::string(p.param.name); });

class ReadOnlyConfigDir : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyConfigDir, UpdateRefusedOthersServed) {
  const ReadOnlyCase& c = GetParam();
  TempDir dir;
  const fs::path cfg = dir.path() / "home/tavro/cfg";
  const std::string old_text = "ui_port = 1111\nserver_socket_path = \"/old/rpc.sock\"\n";
  if (c.block == Block::ReadOnlyMount) blackbox::write_file(cfg / "tavro_roomwell.toml", old_text);
  DaemonOptions options;
  if (!block(c, cfg, options)) GTEST_SKIP() << "no read-only bind mounts here";
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path socket = daemon.socket_path();

  for (int i = 0; i < 3; ++i) {
    const RpcAnswer update = rpc_call(socket, "update_config", {{"ui_port", 2222}, {"server_socket_path", "/new"}});
    EXPECT_EQ(update.http.body, std::string(R"({"error":{"code":-32000,"message":"IO error: )") + c.reason +
                                    R"("},"id":1,"jsonrpc":"2.0"})");
  }
  const RpcAnswer config = rpc_call(socket, "get_config");
  if (c.block == Block::ReadOnlyMount) {
    EXPECT_EQ(config.http.body, R"({"id":1,"jsonrpc":"2.0","result":{"server_socket_path":"/old/rpc.sock","ui_port":1111}})");
    EXPECT_EQ(blackbox::read_file(cfg / "tavro_roomwell.toml"), old_text);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(cfg)) entries += entry.path().filename() != "tavro_roomwell.toml";
    EXPECT_EQ(entries, 0u) << "a temporary file was left behind";
  } else {
    EXPECT_TRUE(config.body.contains("result")) << config.http.body;
  }
  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    EXPECT_TRUE(health_ok(socket, protocol));
  }
  EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Binary, ReadOnlyConfigDir, ::testing::ValuesIn(kReadOnlyCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// SIGKILL while update_config calls pour in, over and over: the file is always one whole
// version that was asked for, never a part, a mix or nothing.

struct Variant {
  int port;
  std::string path;
};

// Sizes from a few bytes to several KiB, so that a torn or mixed file matches none of them.
std::vector<Variant> variants() {
  std::vector<Variant> out;
  for (int i = 0; i < 8; ++i) {
    out.push_back({2000 + i, "/v" + std::to_string(i) + "/" + std::string(static_cast<std::size_t>(1) << (i + 5), 'a' + i)});
  }
  return out;
}

// The variant the file holds, or -1 with the reason in `why`.
int variant_of(const std::string& text, const std::vector<Variant>& all, std::string& why) {
  if (text.empty()) {
    why = "empty file";
    return -1;
  }
  try {
    const toml::table table = toml::parse(text);
    const auto port = table["ui_port"].value<std::int64_t>();
    const auto path = table["server_socket_path"].value<std::string>();
    if (table.size() == 2 && port && path) {
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].port == *port && all[i].path == *path) return static_cast<int>(i);
      }
    }
    why = "not one of the variants";
  } catch (const toml::parse_error& e) {
    why = std::string("not TOML: ") + std::string(e.description());
  }
  return -1;
}

TEST(ConfigWrites, KilledMidStormLeaveOneWholeVersion) {
  constexpr int kRounds = 50;
  constexpr int kWriters = 4;
  const auto all = variants();
  TempDir dir;  // one home for every round: each round starts from what the last one left
  const fs::path file = dir.path() / "home/tavro/cfg/tavro_roomwell.toml";
  std::mt19937 random(12345);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto owned = fresh_daemon(dir);
    Daemon& daemon = *owned;
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    const fs::path socket = daemon.socket_path();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> ok{0};
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int k = 0; !stop; ++k) {
          const Variant& v = all[static_cast<std::size_t>(w * 3 + k) % all.size()];
          const RpcAnswer r = rpc_call(socket, "update_config", {{"ui_port", v.port}, {"server_socket_path", v.path}});
          if (r.http.body == R"({"id":1,"jsonrpc":"2.0","result":true})") {
            ++ok;
          } else {
            ++failed;  // the daemon was killed under this call
            return;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(random)));
    daemon.kill();
    stop = true;
    for (auto& t : writers) t.join();
    accepted += ok;
    refused += failed;

    std::error_code ec;
    if (!fs::exists(file, ec)) {
      EXPECT_EQ(accepted, 0u) << "a confirmed write is gone";
      continue;
    }
    std::string why;
    EXPECT_GE(variant_of(blackbox::read_file(file), all, why), 0) << why;
  }
  EXPECT_GT(accepted, 0u);
  std::size_t temporaries = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    temporaries += entry.path().filename() != file.filename();
  }
  std::printf("%d kills: %zu writes confirmed, %zu cut off, %zu temporary files left\n", kRounds, accepted, refused,
              temporaries);

  // The daemon reads what the storms left.
  auto last = fresh_daemon(dir);
  Daemon& daemon = *last;
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  std::string why;
  const int held = variant_of(blackbox::read_file(file), all, why);
  ASSERT_GE(held, 0) << why;
  const RpcAnswer config = rpc_call(daemon.socket_path(), "get_config");
  EXPECT_EQ(config.body, (json{{"id", 1},
                               {"jsonrpc", "2.0"},
                               {"result", {{"server_socket_path", all[held].path}, {"ui_port", all[held].port}}}}));
}

}  // namespace
}  // namespace roomwell::robust
