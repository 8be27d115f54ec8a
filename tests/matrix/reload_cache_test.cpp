// The client cache across profile reloads: a client serves only the configuration it was built
// from, a changed profile gets a new client (and login), and a call still working on a replaced
// table never puts its client back into the cache.
#include <gtest/gtest.h>

#include "roomwell/logging/test_capture.hpp"
#include "roomwell/matrix/client.hpp"
#include "test_support.hpp"

namespace roomwell::matrix {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using testing::driver;
using testing::run;

constexpr const char* kLogin = "/_matrix/client/v3/login";

profile::ProfileView version(const std::string& url, const std::string& password, std::uint64_t generation) {
  return profile::ProfileView({{"main", profile::ProfileConfig{url, "admin", password, std::nullopt}}}, generation);
}

std::vector<std::string> login_passwords(const FakeHomeserver& hs) {
  std::vector<std::string> out;
  for (const auto& r : hs.requests("POST", kLogin)) out.push_back(r.json().value("password", std::string("?")));
  return out;
}

TEST(ReloadedProfiles, EachClientServesTheConfigurationItWasBuiltFrom) {
  FakeHomeserver hs;
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "tok"}, {"user_id", "@admin:hs"}}));
  logging::LogCapture capture;
  ClientCache cache(driver());
  const auto old_table = version(hs.url(), "pw-1", 1);
  const auto new_table = version(hs.url(), "pw-2", 2);

  ASSERT_TRUE(run(cache.get_client(old_table, "main")).ok());
  ASSERT_TRUE(run(cache.get_client(old_table, "main")).ok());
  EXPECT_EQ(login_passwords(hs), (std::vector<std::string>{"pw-1"})) << "one client, one login";

  // The reload: the changed profile's client is dropped; its next call logs in anew.
  cache.retire({"main"}, 2);
  ASSERT_TRUE(run(cache.get_client(new_table, "main")).ok());
  EXPECT_EQ(login_passwords(hs), (std::vector<std::string>{"pw-1", "pw-2"}));

  // A call that began before the reload gets a client of its own configuration, which is not
  // cached: the new one keeps serving the new table without another login.
  ASSERT_TRUE(run(cache.get_client(old_table, "main")).ok());
  EXPECT_EQ(login_passwords(hs), (std::vector<std::string>{"pw-1", "pw-2", "pw-1"}));
  ASSERT_TRUE(run(cache.get_client(new_table, "main")).ok());
  EXPECT_EQ(login_passwords(hs).size(), 3u);

  // A reload that changed nothing keeps the client and its login.
  cache.retire({}, 3);
  ASSERT_TRUE(run(cache.get_client(version(hs.url(), "pw-2", 3), "main")).ok());
  EXPECT_EQ(login_passwords(hs).size(), 3u);

  // A profile the call's table no longer has is not found, whatever the cache holds.
  const profile::ProfileView without(profile::ProfileTable{}, 4);
  auto missing = run(cache.get_client(without, "main"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Profile not found: main");
}

}  // namespace
}  // namespace roomwell::matrix
