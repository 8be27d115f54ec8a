/*
 * Checks the lines the server logs about its profiles at start-up. The first part compares the
 * text of profile_summary with exact expected lines, escapes included. The second runs
 * check_first_profile to its end through run_check, which supplies the service state, a worker
 * pool and an event loop. A LogCapture made before the run collects the events, and server_lines
 * reduces them to those of the service's own target. A loopback port without a listener plays the
 * unreachable homeserver.
 */
#include "roomwell/server/startup_check.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "roomwell/logging/test_capture.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct SummaryCase {
  const char* name;
  std::vector<std::string> names;
  std::string line;
};
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class ProfileSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(ProfileSummary, Line) { EXPECT_EQ(profile_summary(GetParam().names), GetParam().line); }

const SummaryCase kSummaryCases[] = {
    {"none", {}, "Loaded 0 profile(s): []"},
    {"one", {"local"}, R"(Loaded 1 profile(s): ["local"])"},
    {"two", {"alpha", "beta"}, R"(Loaded 2 profile(s): ["alpha", "beta"])"},
    {"quote_and_backslash", {"a\"b", "c\\d"}, R"(Loaded 2 profile(s): ["a\"b", "c\\d"])"},
    {"line_breaks_and_tab", {"a\nb", "c\rd", "e\tf"}, R"(Loaded 3 profile(s): ["a\nb", "c\rd", "e\tf"])"},
    {"other_controls", {std::string("a\0b", 3), "\x01\x1f\x7f"}, R"(Loaded 2 profile(s): ["a\0b", "\u{1}\u{1f}\u{7f}"])"},
    {"c1_control", {"x\xC2\x85y"}, R"(Loaded 1 profile(s): ["x\u{85}y"])"},
    {"non_ascii_kept", {"caf\xC3\xA9", "\xE2\x80\x94"}, "Loaded 2 profile(s): [\"caf\xC3\xA9\", \"\xE2\x80\x94\"]"},
};

INSTANTIATE_TEST_SUITE_P(Names, ProfileSummary, ::testing::ValuesIn(kSummaryCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------

int closed_loopback_port() {
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The socket never listens and is closed before the return, so a connection to that port
  // is refused unless another process takes it meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The events of the service's own target, as "LEVEL message".
std::vector<std::string> server_lines(const logging::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.target == logging::targets::kServer) lines.push_back(std::string(logging::level_name(e.level)) + " " + e.message);
  }
  return lines;
}

bool run_check(const profile::ProfileTable& profiles) {
  asio::thread_pool pool(1);
  auto state = std::make_shared<rpc::ServiceState>(profiles, matrix::start_curl_driver(), pool.get_executor());
  asio::io_context ioc;
  bool done = false;
  // The handler runs whether the coroutine returns or throws, so done means finished, not
  // succeeded. run_for comes back early once no work is left and gives up after 30 seconds,
  // leaving done false.
  asio::co_spawn(ioc, check_first_profile(state), [&](std::exception_ptr) { done = true; });
  ioc.run_for(30s);
  return done;
}

TEST(CheckFirstProfile, OnlyTheFirstIsContacted) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  logging::LogCapture capture("trace");
  // The table is written with beta first, yet alpha leads the summary and is the one tried: first
  // goes by name.
  ASSERT_TRUE(run_check({{"beta", {url, "", "", std::nullopt}}, {"alpha", {url, "", "", std::nullopt}}}));
  const auto lines = server_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(INFO Loaded 2 profile(s): ["alpha", "beta"])");
  EXPECT_TRUE(lines[1].starts_with("WARN Profile 'alpha' server not reachable: Connection failed: ")) << lines[1];
  // "beta" is named in the summary and nowhere else.
  for (const auto& e : capture.events()) {
    if (!e.message.starts_with("Loaded ")) {
      EXPECT_EQ(e.message.find("beta"), std::string::npos) << e.message;
    }
  }
}

TEST(CheckFirstProfile, EmptyTableOnlySummarises) {
  logging::LogCapture capture("trace");
  ASSERT_TRUE(run_check({}));
  EXPECT_EQ(server_lines(capture), std::vector<std::string>{"INFO Loaded 0 profile(s): []"});
}

}  // namespace
}  // namespace roomwell::server
