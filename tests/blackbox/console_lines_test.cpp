// Console lines as the binary writes them: a text from a file name or a homeserver can never
// start a line of its own or carry a control character to the terminal.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;

bool has_level_prefix(const std::string& line) {
  for (const char* level : {"[TRACE] ", "[DEBUG] ", "[INFO] ", "[WARN] ", "[ERROR] "}) {
    if (line.starts_with(level)) return true;
  }
  return false;
}

bool has_control(const std::string& line) {
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

TEST(ConsoleLines, ForgedTextsStayOnTheirLine) {
  FakeHomeserver hs;
  hs.on("POST", "/_matrix/client/v3/login",
        Reply::json(403, {{"errcode", "M_FORBIDDEN"},
                          {"error", "Invalid password\n[ERROR] forged by the homeserver\r\n\x1b[2J"}}));
  hs.on("GET", "/_matrix/federation/v1/version",
        Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.67\x1b]0;pwned\x07\xc2\x9b" "2J"}}}}));
  TempDir dir;
  const std::string name = "ops\n[ERROR] forged by a file name\t";
  write_profile(dir.path() / "home", name,
                "server_url = \"" + hs.url() + "\"\nusername = \"admin\"\npassword = \"pw\"\n");
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  ASSERT_TRUE(daemon.wait_stderr("Failed to authenticate profile")) << daemon.err();

  // Raw bytes, not lines: a stray CR or escape must show up too.
  const std::string out = daemon.out();
  const std::string err = daemon.err();
  for (const auto* stream : {&out, &err}) {
    ASSERT_TRUE(stream->empty() || stream->back() == '\n');
    for (const auto& line : split_lines(*stream)) {
      EXPECT_TRUE(has_level_prefix(line)) << line;
      EXPECT_FALSE(has_control(line)) << line;
    }
  }
  EXPECT_NE(out.find("[INFO] Loaded profile: ops[BR][ERROR] forged by a file name \n"), std::string::npos) << out;
  EXPECT_NE(err.find("Matrix API error: Invalid password[BR][ERROR] forged by the homeserver[BR] [2J"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("server reachable, version: 1.67 ]0;pwned  2J\n"), std::string::npos) << out;

  // The log file gets the same replacements: its fields are tab-separated, nothing else there
  // is a control character.
  std::string file;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    file = daemon.log_files();
    if (file.find("Failed to authenticate profile") != std::string::npos &&
        file.find("server reachable") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& line : split_lines(file)) {
    std::string without_tabs = line;
    std::erase(without_tabs, '\t');
    EXPECT_FALSE(has_control(without_tabs)) << line;
    EXPECT_EQ(without_tabs.find("\xc2\x9b"), std::string::npos) << line;
  }
  EXPECT_NE(file.find("Invalid password[BR][ERROR] forged by the homeserver[BR] [2J"), std::string::npos) << file;
  EXPECT_NE(file.find("server reachable, version: 1.67 ]0;pwned  2J"), std::string::npos) << file;
}

// A message over the log writer's limit reaches the file cut, not refused.
TEST(ConsoleLines, LongMessageReachesTheLogFile) {
  FakeHomeserver hs;
  const std::string long_text(3000, 'L');
  hs.on("POST", "/_matrix/client/v3/login", Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", long_text}}));
  TempDir dir;
  write_profile(dir.path() / "home", "ops",
                "server_url = \"" + hs.url() + "\"\nusername = \"admin\"\npassword = \"pw\"\n");
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  EXPECT_NE(daemon.err().find(long_text + ". Continuing unauthenticated.\n"), std::string::npos) << daemon.err();
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& l : split_lines(daemon.log_files())) {
      if (l.find("Failed to authenticate profile 'ops'") != std::string::npos) line = l;
    }
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(line.empty()) << "the long line never reached the file";
  EXPECT_TRUE(line.ends_with("LLL [truncated]")) << line.substr(line.size() - 40);
  // The message field (after the fourth tab) is exactly the writer's limit.
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) at = line.find('\t', at) + 1;
  EXPECT_EQ(line.size() - at, 2048u);
}

}  // namespace
}  // namespace roomwell::blackbox
