// users list and rooms list in admin mode: the real binary against the real daemon and a
// scripted homeserver with many pages. Rows reach the terminal as pages arrive, the homeserver
// searches and orders, --limit stops early, --json is one array, and paging that would not end
// is cut off.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_runner.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"
#include "shared_daemon.hpp"

namespace roomwell::clitest {
namespace {

using fakes::FakeHomeserver;
using fakes::RecordedRequest;
using fakes::Reply;
using json = nlohmann::json;

using blackbox::kRooms;
using blackbox::kUsers;

// The `name=value` members of a request target's query.
std::string query_value(const RecordedRequest& r, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t at = r.target.find('?'); at != std::string::npos; at = r.target.find('&', at + 1)) {
    if (r.target.compare(at + 1, key.size(), key) == 0) {
      const std::size_t start = at + 1 + key.size();
      return r.target.substr(start, r.target.find('&', start) - start);
    }
  }
  return "";
}

// Accounts @u0 ... @u(n-1), served in pages as the administration API does (offset tokens).
Reply users_page(const RecordedRequest& r, int total) {
  const int from = query_value(r, "from").empty() ? 0 : std::stoi(query_value(r, "from"));
  const int limit = std::stoi(query_value(r, "limit"));
  json users = json::array();
  for (int i = from; i < std::min(total, from + limit); ++i) {
    users.push_back({{"name", "@u" + std::to_string(i) + ":hs.test"}, {"displayname", "User " + std::to_string(i)},
                     {"admin", i == 0}, {"deactivated", false}});
  }
  json body = {{"users", users}, {"total", total}};
  if (from + limit < total) body["next_token"] = std::to_string(from + limit);
  return Reply::json(200, body);
}

class AdminLists : public blackbox::HomeserverSuite<> {
 protected:
  static void SetUpTestSuite() {
    begin();
    FakeHomeserver* hs = hs_.get();
    hs->on("POST", "/_matrix/client/v3/login", Reply::json(200, {{"access_token", "tok"}}));
    hs->on("GET", "/_matrix/federation/v1/version", Reply::json(200, {{"server", {{"version", "1.67.0"}}}}));
    hs->on("GET", "/_matrix/client/v3/account/whoami", Reply::json(200, {{"user_id", "@root:hs.test"}}));
    hs->on("GET", "/_synapse/admin/v1/users/%40root%3Ahs.test/admin", Reply::json(200, {{"admin", true}}));
    hs->on("GET", kUsers, [](const RecordedRequest& r) {
      // "stall" answers its first page, then never its second: what was shown came before the end.
      if (query_value(r, "name") == "stall" && !query_value(r, "from").empty()) return Reply::never_answer();
      // "loop" alternates two tokens for ever.
      if (query_value(r, "name") == "loop") {
        return Reply::json(200, {{"users", json::array({{{"name", "@l:hs.test"}}})},
                                 {"next_token", query_value(r, "from") == "a" ? "b" : "a"}});
      }
      return users_page(r, 250);
    });
    hs->on("GET", kRooms,
           Reply::json(200, {{"rooms", json::array({{{"room_id", "!big:hs.test"}, {"name", "Big"}, {"topic", "t"},
                                                     {"joined_members", 40}, {"public", true}}})},
                             {"total_rooms", 1}}));
    hs->on("GET", kRooms + "/%21big%3Ahs.test/block", Reply::json(200, {{"block", false}}));
    const std::string url = "server_url = \"" + hs->url() + "\"\n";
    blackbox::write_profile(home(), "ops", url + "username = \"root\"\npassword = \"pw\"\nadmin_api = \"synapse\"\n");
    blackbox::write_profile(home(), "plain", url + "username = \"bob\"\npassword = \"pw\"\n");
    start();
    listening_ = listening_ && daemon_->wait_stdout("server administrator");
  }

  static Env env() { return {{"HOME", daemon_->home().string()}, {"TZ", "UTC"}, {"TERM", "xterm"}, {"NO_COLOR", "1"}}; }
  static CliRun cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--profile", "ops"});
    return run_cli(args, env());
  }
  static std::vector<RecordedRequest> pages(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (const auto& r : hs_->requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

std::string describe(const CliRun& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

TEST_F(AdminLists, EveryPageIsReadAndJsonIsOneArray) {
  const CliRun table = cli({"users", "list"});
  ASSERT_EQ(table.status, 0) << describe(table);
  EXPECT_TRUE(table.out.starts_with("USER ID       DISPLAY NAME  ADMIN  DEACTIVATED\n@u0:hs.test   User 0        yes    no\n"))
      << table.out.substr(0, 300);
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 251);
  EXPECT_EQ(pages(kUsers).size(), 3u);  // 100 + 100 + 50

  hs_->clear_requests();
  const CliRun listed = cli({"--json", "users", "list"});
  ASSERT_EQ(listed.status, 0) << describe(listed);
  const json all = json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(all.is_array()) << listed.out.substr(0, 300);
  ASSERT_EQ(all.size(), 250u);
  EXPECT_EQ(all[249], json({{"deactivated", false}, {"displayname", "User 249"}, {"is_admin", false},
                            {"user_id", "@u249:hs.test"}}));
  EXPECT_EQ(listed.out, all.dump() + "\n");
}

TEST_F(AdminLists, SearchOrderAndLimitGoToTheHomeserver) {
  const CliRun r = cli({"--json", "users", "list", "--search", "User 1", "--order", "creation_ts", "--reverse",
                        "--limit", "5"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(json::parse(r.out).size(), 5u);
  const auto sent = pages(kUsers);
  ASSERT_EQ(sent.size(), 1u);  // five rows fit in the first page
  EXPECT_EQ(sent[0].target, kUsers + "?guests=false&deactivated=true&limit=5&name=User%201&order_by=creation_ts&dir=b");

  // A client-side filter reads on until the limit is met.
  hs_->clear_requests();
  const CliRun filtered = cli({"--json", "users", "list", "--filter", "USER 20", "--limit", "3"});
  ASSERT_EQ(filtered.status, 0) << describe(filtered);
  const json rows = json::parse(filtered.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["user_id"], "@u20:hs.test");
  EXPECT_EQ(rows[2]["user_id"], "@u201:hs.test");
  EXPECT_EQ(pages(kUsers).size(), 3u);

  hs_->clear_requests();
  const CliRun rooms = cli({"rooms", "list", "--search", "big", "--order", "joined_members", "--reverse"});
  ASSERT_EQ(rooms.status, 0) << describe(rooms);
  EXPECT_EQ(rooms.out, "ROOM ID       NAME  MEMBERS  PUBLIC  BLOCKED  TOPIC\n!big:hs.test  Big   40       yes     no       t\n");
  ASSERT_EQ(pages(kRooms).size(), 1u);
  EXPECT_EQ(pages(kRooms)[0].target, kRooms + "?limit=100&search_term=big&order_by=joined_members&dir=b");

  // Outside admin mode there is no order to ask for, and nothing is sent.
  const CliRun plain = run_cli({"--profile", "plain", "users", "list", "--order", "name"}, env());
  EXPECT_EQ(plain.status, 1) << describe(plain);
  EXPECT_EQ(plain.err, "error: --order and --reverse need a profile in admin mode; profile 'plain' is not\n");
  const CliRun both = cli({"rooms", "list", "--order", "name", "--sort", "name"});
  EXPECT_EQ(both.status, 2) << describe(both);
}

TEST_F(AdminLists, PagingThatDoesNotEndIsCutOff) {
  const CliRun r = cli({"--json", "users", "list", "--search", "loop"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "error: the homeserver's paging did not end (page 3 gave a page token it had given before)\n");
  // What was printed is still one valid JSON array.
  EXPECT_EQ(r.out, R"([{"deactivated":false,"displayname":null,"is_admin":false,"user_id":"@l:hs.test"},)"
                   R"({"deactivated":false,"displayname":null,"is_admin":false,"user_id":"@l:hs.test"},)"
                   R"({"deactivated":false,"displayname":null,"is_admin":false,"user_id":"@l:hs.test"}])"
                   "\n");
  EXPECT_EQ(pages(kUsers).size(), 3u);
}

// On a terminal the first page's rows are on the screen while the second page is still awaited:
// here it never comes, and the rows are there before the error.
TEST_F(AdminLists, RowsReachTheTerminalAsPagesArrive) {
  const PtyRun r = run_in_pty({"--profile", "ops", "--timeout", "2", "users", "list", "--search", "stall"}, env(), {},
                              100, std::chrono::seconds(30));
  EXPECT_NE(r.status, 0) << r.screen;
  const auto first = r.screen.find("@u0:hs.test");
  const auto last = r.screen.find("@u99:hs.test");
  const auto error = r.screen.find("error:");
  ASSERT_NE(first, std::string::npos) << r.screen;
  ASSERT_NE(last, std::string::npos) << r.screen;
  ASSERT_NE(error, std::string::npos) << r.screen;
  EXPECT_LT(last, error) << r.screen;
  EXPECT_EQ(r.screen.find("@u100:hs.test"), std::string::npos) << r.screen;
}

}  // namespace
}  // namespace roomwell::clitest
