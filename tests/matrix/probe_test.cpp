/*
 * Runs the two server information operations against one homeserver state per case and compares
 * the value, or the start of the error text, that each gives. Both read the same version endpoint,
 * one request each, and send no token even when the client holds one. A JSON answer counts as
 * reachable whatever its status or shape, with "unknown" for a field that cannot be read; no
 * connection or a body that is not JSON is a Connection error.
 */
#include "roomwell/matrix/client.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace roomwell::matrix {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;
using testing::client_for;
using testing::driver;
using testing::outcome;
using testing::run;

constexpr const char* kVersion = "/_matrix/federation/v1/version";

struct Probe {
  std::string name;
  std::optional<Reply> reply;  // none: nothing listens
  std::string version;         // the version text, or the error's display text prefix
  std::string server_name;
  friend void PrintTo(const Probe& c, std::ostream* os) { *os << c.name; }
};

class ProbeTest : public ::testing::TestWithParam<Probe> {};

// Reachable exactly when the version request gets a JSON answer, whatever its status.
TEST_P(ProbeTest, VersionAndName) {
  const Probe& c = GetParam();
  std::optional<FakeHomeserver> hs;
  std::string url = "http://127.0.0.1:1";
  if (c.reply) {
    hs.emplace();
    hs->on("GET", kVersion, *c.reply);
    url = hs->url();
  } else {
    // Destroyed at the end of this block, which leaves a well-formed address where nothing listens
    // any more.
    FakeHomeserver gone;
    url = gone.url();
  }
  MatrixClient client = make_client(driver(), url);
  // The token is set so that the missing Authorization header checked below means it was withheld,
  // not that there was none.
  client = with_token(std::move(client), "tok");
  auto version = run(get_server_version(client));
  auto name = run(get_server_name(client));
  const std::string got_version = version.ok() ? version.value() : version.error().display();
  const std::string got_name = name.ok() ? name.value() : name.error().display();
  // Only a prefix is compared, because the JSON parser's own detail follows "response body is not
  // JSON: ".
  EXPECT_TRUE(got_version.starts_with(c.version)) << got_version;
  EXPECT_TRUE(got_name.starts_with(c.server_name)) << got_name;
  if (!version.ok()) {
    EXPECT_EQ(version.error().kind(), ServiceError::Kind::Connection);
  }
  if (hs) {
    auto sent = hs->requests();
    ASSERT_EQ(sent.size(), 2u);  // one request per operation
    for (const auto& r : sent) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, kVersion);
      EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
  }
}

// The two 404 cases differ only in the body: HTML gives an error, JSON gives "unknown".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTest,
    ::testing::Values(
        Probe{"Up", Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.98.0"}}}}), "1.98.0", "Synapse"},
        Probe{"Down", std::nullopt, "Connection failed: Couldn't connect to server",
              "Connection failed: Couldn't connect to server"},
        Probe{"HtmlNotFound", Reply::text(404, "<html><h1>404 Not Found</h1></html>"),
              "Connection failed: response body is not JSON: ", "Connection failed: response body is not JSON: "},
        Probe{"JsonNotFound", Reply::json(404, {{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized"}}), "unknown",
              "unknown"},
        Probe{"NoServerObject", Reply::json(200, json::object()), "unknown", "unknown"},
        Probe{"WrongTypes", Reply::json(200, {{"server", {{"name", 1}, {"version", json::array()}}}}), "unknown",
              "unknown"},
        Probe{"NotAnObject", Reply::json(200, json::array({1, 2})), "unknown", "unknown"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace roomwell::matrix
