// SIGKILL in the middle of audited calls, many times over one home: after every kill each line
// of the trail is a whole JSON record, and seq goes on from the last one after the restart.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace roomwell::robust {
namespace {

using json = nlohmann::json;

TEST(AuditTrail, KilledMidStormLeavesOnlyWholeRecords) {
  constexpr int kRounds = 30;
  constexpr int kCallers = 8;
  TempDir dir;
  const fs::path trail = dir.path() / "home/tavro/var/audit";
  std::mt19937 random(4242);
  std::uint64_t last_seq = 0;
  std::size_t calls = 0;
  bool cut_lines = false;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto daemon = fresh_daemon(dir);
    ASSERT_TRUE(daemon->wait_listening()) << daemon->err();
    const fs::path socket = daemon->socket_path();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> done{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int k = 0; !stop; ++k) {
          // Records of different sizes, so that a torn one could not pass for another.
          const json params = {{"user_id", "@u" + std::to_string(c) + ":hs"},
                               {"note", std::string(static_cast<std::size_t>((k * 131 + c * 17) % 4000), 'n')}};
          if (rpc_call(socket, "delete_user", params).http.body != R"({"id":1,"jsonrpc":"2.0","result":true})") return;
          ++done;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 80)(random)));
    daemon->kill();
    stop = true;
    for (auto& t : callers) t.join();
    calls += done;

    std::uint64_t newest = 0;
    for (int n = 0; n <= 9; ++n) {
      const fs::path file = n == 0 ? trail / "audit.jsonl" : trail / ("audit.jsonl." + std::to_string(n));
      std::string text = blackbox::read_file(file);
      if (text.empty()) continue;
      if (text.back() != '\n') {
        // The kernel may stop a write to a file between two pages when SIGKILL arrives, so the
        // newest file's last line can be cut; the next start removes it (checked below). Nothing
        // else may be.
        EXPECT_EQ(n, 0) << "a line was cut off in " << file;
        const std::size_t end = text.rfind('\n');
        text.erase(end == std::string::npos ? 0 : end + 1);
        cut_lines = true;
      }
      for (const auto& line : blackbox::split_lines(text)) {
        if (line.empty()) continue;
        const json record = json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << "not whole JSON: " << line.substr(0, 200);
        newest = std::max(newest, record["seq"].get<std::uint64_t>());
      }
    }
    EXPECT_GE(newest, last_seq) << "seq went back";
    last_seq = newest;
  }
  EXPECT_GT(calls, 0u);
  std::printf("%d kills: %zu audited calls answered, last seq %llu%s\n", kRounds, calls,
              static_cast<unsigned long long>(last_seq), cut_lines ? ", a line cut by a kill" : "");

  auto daemon = fresh_daemon(dir);
  ASSERT_TRUE(daemon->wait_listening()) << daemon->err();
  ASSERT_EQ(rpc_call(daemon->socket_path(), "delete_user", {{"user_id", "@after:hs"}}).http.body,
            R"({"id":1,"jsonrpc":"2.0","result":true})");
  const RpcAnswer newest = rpc_call(daemon->socket_path(), "get_audit_log", {{"limit", 2}});
  ASSERT_EQ(newest.body["result"]["records"].size(), 2u) << newest.http.body;
  EXPECT_EQ(newest.body["result"]["records"][1]["seq"].get<std::uint64_t>(), last_seq + 1);
  EXPECT_EQ(newest.body["result"]["records"][0]["seq"].get<std::uint64_t>(), last_seq + 2);
  // Whatever a kill cut off is gone once the trail is written again.
  const std::string current = blackbox::read_file(trail / "audit.jsonl");
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(current.back(), '\n');
  for (const auto& line : blackbox::split_lines(current)) {
    if (line.empty()) continue;
    EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line.substr(0, 200);
  }
}

}  // namespace
}  // namespace roomwell::robust
