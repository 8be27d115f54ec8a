// The whole account and room lists of an admin-mode profile are written into the answer page by
// page as they are read; the text must be exactly the reference path's answer, for lists of
// several pages with every kind of string, and for failures half-way through.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reference.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::rpc {
namespace {

namespace asio = boost::asio;
using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;

// Each test gets its own fake homeserver and a ServiceState with two profiles on it: "adm" uses
// the Synapse admin API, "plain" has neither user name nor password. Tests register canned replies
// on hs_ and then send a request through call() or run().
class WholeLists : public ::testing::Test {
 protected:
  WholeLists() : pool_(1) {
    hs_.on("POST", "/_matrix/client/v3/login", Reply::json(200, {{"access_token", "tok"}}));
    profile::ProfileConfig admin{hs_.url(), "root", "pw", std::nullopt, profile::AdminApi::Synapse};
    profile::ProfileConfig plain{hs_.url(), "", "", std::nullopt};
    profile::ProfileTable profiles{{"adm", admin}, {"plain", plain}};
    state_ = std::make_shared<ServiceState>(std::move(profiles), matrix::start_curl_driver(), pool_.get_executor());
  }
  // Waits for work on the pool to end while hs_, io_ and state_ still exist, since members are
  // destroyed only after this body.
  ~WholeLists() override { pool_.join(); }

  // Drives one coroutine on io_ and hands back its value. An empty result means that it threw or
  // did not finish within 20 seconds, so callers test it before reading.
  template <typename T>
  std::optional<T> run(asio::awaitable<T> coroutine) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(coroutine), [&](std::exception_ptr e, T value) {
      if (!e) out = std::move(value);
    });
    // A context that ran out of work stays stopped; without the restart the second run() in call()
    // would return at once with nothing.
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
    return out;
  }

  // The production text, after checking it against the reference answer.
  std::string call(const std::string& method, const std::string& profile) {
    // The names are pasted in unescaped, so they must not hold quotes or backslashes.
    const std::string body =
        R"({"jsonrpc":"2.0","id":"x","method":")" + method + R"(","params":{"profile":")" + profile + R"("}})";
    auto text = run(handle_rpc_text(state_, {}, body));
    // Both paths read from the same fake server, so a registered reply has to serve both runs.
    auto reference = run(handle_rpc(state_, {}, body));
    EXPECT_TRUE(text && reference);
    // EXPECT_TRUE records the failure but goes on, so this return keeps the empty optionals from
    // being dereferenced below.
    if (!text || !reference) return {};
    EXPECT_EQ(*text, reference_text(*reference)) << method << " on " << profile;
    return *text;
  }

  // The order matters: the constructor reads hs_.url() for the profiles, and state_, which was
  // given the pool's executor, is destroyed before pool_.
  FakeHomeserver hs_;
  asio::io_context io_;
  asio::thread_pool pool_;
  std::shared_ptr<ServiceState> state_;
};

// Exact first-page targets, query included, as on_target matches them; a later page adds "&from="
// and the token of the page before.
const std::string kUsers = "/_synapse/admin/v2/users?guests=false&deactivated=true&limit=250";
const std::string kRooms = "/_synapse/admin/v1/rooms?limit=100";

TEST_F(WholeLists, StreamedTextIsTheReferenceAnswer) {
  json first = json::array();
  for (int i = 0; i < 250; ++i) {
    // The moduli mix the kinds of row: user 0 has a null name, is admin and deactivated, while
    // user 1 is "U 1" with neither flag. Here deactivated is a number, 1 or 0, and must come out
    // as a boolean.
    first.push_back({{"name", "@u" + std::to_string(i) + ":hs"}, {"displayname", i % 3 ? json("U " + std::to_string(i)) : json(nullptr)},
                     {"admin", i % 7 == 0}, {"deactivated", i % 5 == 0 ? 1 : 0}});
  }
  hs_.on_target("GET", kUsers, Reply::json(200, {{"users", first}, {"next_token", "250"}}));
  // Escapes, controls and text outside ASCII on the last page.
  hs_.on_target("GET", kUsers + "&from=250",
                Reply::text(200, R"({"users":[{"name":"@\"q\\\n:hs","displayname":"Zoë \u0001 ☃"}]})",
                            "application/json"));
  const std::string users = call("list_users", "adm");
  // User 0 is the first row: 0 % 5 is 0, so deactivated is 1 and written true, and 0 % 3 is 0, so
  // displayname is null.
  EXPECT_TRUE(users.starts_with(R"({"id":"x","jsonrpc":"2.0","result":[{"deactivated":true,"displayname":null,)"))
      << users.substr(0, 200);
  // With exceptions turned off, malformed text gives a discarded value, which fails the check
  // instead of throwing.
  EXPECT_EQ(json::parse(users, nullptr, false, true).is_discarded(), false);

  hs_.on_target("GET", kRooms, Reply::json(200, {{"rooms", json::array({{{"room_id", "!a:hs"}, {"name", "A"}, {"topic", "t"}}})},
                                                 {"next_batch", 1}}));
  hs_.on_target("GET", kRooms + "&from=1",
                Reply::json(200, {{"rooms", json::array({{{"room_id", "!b:hs"}, {"joined_members", 3}}})}}));
  // Room !b:hs has no topic in the list, so its topic comes from this detail reply. It has no
  // block reply, and its blocked is expected as null.
  hs_.on("GET", "/_synapse/admin/v1/rooms/%21b%3Ahs", Reply::json(200, {{"topic", "B's"}}));
  hs_.on("GET", "/_synapse/admin/v1/rooms/%21a%3Ahs/block", Reply::json(200, {{"block", true}}));
  EXPECT_EQ(call("list_rooms", "adm"),
            R"({"id":"x","jsonrpc":"2.0","result":[{"blocked":true,"is_public":false,"members":0,"name":"A",)"
            R"("room_id":"!a:hs","topic":"t"},{"blocked":null,"is_public":false,"members":3,"name":null,)"
            R"("room_id":"!b:hs","topic":"B's"}]})");
}

TEST_F(WholeLists, EmptyListsFailuresAndOtherProfiles) {
  hs_.on_target("GET", kUsers, Reply::json(200, {{"users", json::array()}}));
  EXPECT_EQ(call("list_users", "adm"), R"({"id":"x","jsonrpc":"2.0","result":[]})");

  // A page that fails after one that was written: only the error is answered.
  hs_.on_target("GET", kRooms, Reply::json(200, {{"rooms", json::array({{{"room_id", "!a:hs"}, {"topic", nullptr}}})},
                                                 {"next_batch", 1}}));
  // Reached through next_batch 1 of the page before. The answer's message takes the "error" text,
  // not the errcode.
  hs_.on_target("GET", kRooms + "&from=1", Reply::json(500, {{"errcode", "M_UNKNOWN"}, {"error", "db down"}}));
  EXPECT_EQ(call("list_rooms", "adm"),
            R"({"error":{"code":-32000,"message":"Matrix API error: db down"},"id":"x","jsonrpc":"2.0"})");

  // Outside admin mode the lists are made as before, and written the same.
  hs_.on("POST", "/_matrix/client/v3/user_directory/search", Reply::json(200, {{"results", json::array()}}));
  EXPECT_EQ(call("list_users", "plain"),
            R"({"error":{"code":-32000,"message":"No access token set"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(call("list_users", "nobody"),
            R"({"error":{"code":-32000,"message":"Profile not found: nobody"},"id":"x","jsonrpc":"2.0"})");
}

// The caller's hang-up reaches the listing: no page after it is asked for.
TEST_F(WholeLists, NoPageForACallerThatHasGone) {
  // Every reply names a further page, so the list never ends by itself. The token is the length of
  // the target: 64 for the first request, then 72 once "&from=64" is added, so the first two
  // tokens differ.
  hs_.on("GET", "/_synapse/admin/v2/users", [](const fakes::RecordedRequest& r) {
    return Reply::json(200, {{"users", json::array({{{"name", "@a:hs"}}})}, {"next_token", std::to_string(r.target.size())}});
  });
  int asked = 0;
  // False on the first call and true on each later one: the listing may go on once and must then
  // stop, which leaves two page requests.
  auto gone = [&asked] { return ++asked > 1; };
  auto text = run(handle_rpc_text(state_, {}, R"({"jsonrpc":"2.0","id":1,"method":"list_users","params":{"profile":"adm"}})", gone));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"error":{"code":-32000,"message":"the caller has gone; the list was not read further"},"id":1,"jsonrpc":"2.0"})");
  std::size_t pages = 0;
  // The path has no query, so pages with different tokens all count, while the login request does
  // not.
  for (const auto& r : hs_.requests()) pages += r.path == "/_synapse/admin/v2/users";
  EXPECT_EQ(pages, 2u);
}

}  // namespace
}  // namespace roomwell::rpc
