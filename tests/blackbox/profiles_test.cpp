// Profiles as the binary sees them: the start-up summary and check, list_profiles, and secrets in
// broken profile files staying out of every output.
#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"

namespace roomwell::blackbox {
namespace {

using namespace std::chrono_literals;

std::string profile_text(const std::string& url, const std::string& user = "", const std::string& password = "") {
  return "server_url = \"" + url + "\"\nusername = \"" + user + "\"\npassword = \"" + password + "\"\n";
}

std::string closed_url() { return "http://127.0.0.1:" + std::to_string(closed_loopback_port()); }

// Position of the first line containing `needle`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& needle) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  return std::string::npos;
}

std::size_t count_containing(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits (bounded) until the log files hold `needle`: the writer flushes once it has been idle
// for a moment.
bool wait_log(const Daemon& daemon, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (daemon.log_files().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct SummaryCase {
  const char* name;
  std::vector<std::string> profiles;  // files written (in this order); empty: none
  std::string summary;                // expected stdout line
  std::string checked;                // the one profile contacted
  std::string list;                   // list_profiles result
};
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class StartupSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(StartupSummary, FirstProfileOnly) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string url = closed_url();
  for (const auto& name : c.profiles) write_profile(dir.path() / "home", name, profile_text(url));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();

  const auto out = daemon.out_lines();
  const auto summary_at = find_line(out, " profile(s): ");
  ASSERT_NE(summary_at, std::string::npos) << daemon.out();
  EXPECT_EQ(out[summary_at], c.summary);
  EXPECT_LT(summary_at, find_line(out, "Server listening on "));

  // Exactly one check line, for the first profile; a closed port is not reachable.
  const std::string all = daemon.out() + daemon.err();
  EXPECT_EQ(count_containing(all, "Profile '"), 1u) << all;
  const auto warns = lines_starting(daemon.err_lines(), "[WARN] Profile '");
  ASSERT_EQ(warns.size(), 1u) << daemon.err();
  EXPECT_TRUE(warns[0].starts_with("[WARN] Profile '" + c.checked + "' server not reachable: ")) << warns[0];

  // The check ends before the socket exists: the log file keeps the order of all lines.
  ASSERT_TRUE(wait_log(daemon, "Server listening on ")) << "no log file line";
  const auto log = split_lines(daemon.log_files());
  const auto check_at = find_line(log, "Profile '" + c.checked + "' server not reachable: ");
  ASSERT_NE(check_at, std::string::npos);
  EXPECT_LT(find_line(log, " profile(s): "), check_at);
  EXPECT_LT(check_at, find_line(log, "Server listening on "));

  const HttpResponse r = rpc_post(daemon.socket_path(), R"({"jsonrpc":"2.0","method":"list_profiles","id":1})");
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":)" + c.list + "}");
  // Without a profile parameter a method works on the first profile.
  const HttpResponse health = rpc_post(daemon.socket_path(), R"({"jsonrpc":"2.0","method":"health","id":2})");
  const auto answer = nlohmann::json::parse(health.body, nullptr, false);
  EXPECT_EQ(answer.value("/result/profile"_json_pointer, std::string()), c.checked) << health.body;
}

const SummaryCase kSummaryCases[] = {
    {"implicit_local", {}, R"([INFO] Loaded 1 profile(s): ["local"])", "local", R"(["local"])"},
    {"beta_and_alpha", {"beta", "alpha"}, R"([INFO] Loaded 2 profile(s): ["alpha", "beta"])", "alpha",
     R"(["alpha","beta"])"},
    {"name_with_quote", {"b\"q", "a\\s"}, R"([INFO] Loaded 2 profile(s): ["a\\s", "b\"q"])", "a\\s",
     R"(["a\\s","b\"q"])"},
};

INSTANTIATE_TEST_SUITE_P(Binary, StartupSummary, ::testing::ValuesIn(kSummaryCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------

std::string unique_marker() {
  std::random_device rd;
  return "Sekr1t" + std::to_string(rd()) + "x" + std::to_string(::getpid()) + "Mark";
}

TEST(SecretMarker, NeverShown) {
  TempDir dir;
  const std::string marker = unique_marker();
  const std::string url = closed_url();
  const auto home = dir.path() / "home";
  // Not valid TOML: an unterminated string holding the secret.
  write_profile(home, "aaa_broken", "server_url = \"" + url + "\"\nusername = \"admin\"\npassword = \"" + marker + "\n");
  // A bare word where a string belongs.
  write_profile(home, "aab_bare", "server_url = \"" + url + "\"\nusername = \"admin\"\npassword = " + marker + "\n");
  // The required password missing, the secret in another member.
  write_profile(home, "aac_missing", "server_url = \"" + url + "\"\nusername = \"admin\"\nregistration_token = \"" +
                                         marker + "\"\n");
  // Loads; its login fails (closed port) and must not show the password or the token.
  write_profile(home, "bbb", profile_text(url, "admin", marker) + "registration_token = \"" + marker + "\"\n");
  // Loads; its URL is no URL and the password sits inside it.
  write_profile(home, "ccc", profile_text("http://admin:" + marker + "@[bad", "admin", marker));

  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  EXPECT_NE(daemon.err().find("aaa_broken"), std::string::npos) << "the broken file was not reported";

  std::string answers;
  for (const std::string profile : {"bbb", "ccc", "aaa_broken"}) {
    for (const std::string call : {
             R"("method":"health","params":{"profile":"P"})",
             R"("method":"list_users","params":{"profile":"P"})",
             R"("method":"list_rooms","params":{"profile":"P"})",
             R"("method":"server_stats","params":{"profile":"P"})",
             R"("method":"get_messages","params":{"room_id":"!r:x","profile":"P"})",
             R"("method":"send_message","params":{"room_id":"!r:x","body":"hi","profile":"P"})",
             R"("method":"create_user","params":{"username":"u","password":"pw","admin":false,"profile":"P"})",
         }) {
      std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1," + call + "}";
      body.replace(body.find("\"P\""), 3, "\"" + profile + "\"");
      const HttpResponse r = rpc_post(daemon.socket_path(), body);
      EXPECT_EQ(r.status, 200) << body;
      answers += r.body + "\n";
    }
  }
  for (const std::string call : {R"("method":"list_profiles")", R"("method":"describe_profiles")",
                                 R"("method":"get_config")"}) {
    answers += rpc_post(daemon.socket_path(), "{\"jsonrpc\":\"2.0\",\"id\":1," + call + "}").body + "\n";
  }
  EXPECT_EQ(answers.find(marker), std::string::npos) << answers;

  ASSERT_TRUE(wait_log(daemon, "Server listening on ")) << "no log file line";
  // Lines of the calls above are written once the writer is idle again.
  std::this_thread::sleep_for(300ms);
  const std::string output = daemon.all_output();
  EXPECT_EQ(output.find(marker), std::string::npos) << output;
}

// What a client may learn of each profile: never a password or a token, and the server URL
// without credentials written into it.
TEST(DescribeProfiles, ShowsModesWithoutSecrets) {
  TempDir dir;
  const std::string marker = unique_marker();
  const std::string url = closed_url();
  const auto home = dir.path() / "home";
  write_profile(home, "b_admin", profile_text(url, "root", marker) + "admin_api = \"synapse\"\n");
  write_profile(home, "a_token", profile_text(url + "/", "", "") + "registration_token = \"" + marker + "\"\n");
  write_profile(home, "c_creds", profile_text("https://root:" + marker + "@hs.example:8448/base?q=a@b", "root", marker));
  write_profile(home, "d_empty_token", profile_text("http://u@h", "u", "") + "registration_token = \"\"\n");
  write_profile(home, "e_bad_mode", profile_text(url) + "admin_api = \"dendrite\"\n");

  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  const HttpResponse r = rpc_post(daemon.socket_path(), R"({"jsonrpc":"2.0","method":"describe_profiles","id":1})");
  // Each session's time is an RFC 3339 UTC time; the rest is fixed. Profiles without a user name
  // or password never log in; the others are pending until their first use.
  const std::regex since(R"("since":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")");
  const std::string body = std::regex_replace(r.body, since, R"("since":"T")");
  const std::string none = R"("session":{"error":null,"since":"T","state":"none"},)";
  const std::string pending = R"("session":{"error":null,"since":"T","state":"pending"},)";
  EXPECT_EQ(body, R"({"id":1,"jsonrpc":"2.0","result":[)"
                  R"({"admin_api":null,"has_registration_token":true,"name":"a_token","server_url":")" +
                      url + R"(/",)" + none + R"("username":""},)"
                              R"({"admin_api":"synapse","has_registration_token":false,"name":"b_admin","server_url":")" +
                      url + R"(",)" + pending + R"("username":"root"},)"
                              R"({"admin_api":null,"has_registration_token":false,"name":"c_creds",)"
                              R"("server_url":"https://hs.example:8448/base?q=a@b",)" + pending + R"("username":"root"},)"
                              R"({"admin_api":null,"has_registration_token":false,"name":"d_empty_token",)"
                              R"("server_url":"http://h",)" + none + R"("username":"u"}]})");
  EXPECT_EQ(r.body.find(marker), std::string::npos);
  EXPECT_NE(daemon.err().find(R"(Failed to parse profile e_bad_mode: admin_api: unsupported value "dendrite" )"
                              R"((expected "synapse"))"),
            std::string::npos)
      << daemon.err();
}

}  // namespace
}  // namespace roomwell::blackbox
