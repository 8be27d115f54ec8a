/*
 * Checks where the configuration, log and socket paths land for given values of the environment
 * and the user database. The table tests that change variables build a fresh EnvGuard for each
 * row, set the variables, and then call functions that read them at that moment. The lookup test
 * instead passes its inputs to the detail functions as arguments. The home and socket rules
 * differ: an empty HOME sends home_dir to the user database, but the socket functions use it as it
 * stands. Results are compared through native(), since path equality works by element and would
 * hide a doubled slash.
 */
#include "roomwell/profile/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "paths_internal.hpp"

namespace roomwell::profile {
namespace {

using testing::EnvGuard;

// Asks the user database directly, to give an expected value that does not come from the code
// under test. No entry, or an entry without a directory, gives "".
std::string user_db_home_text() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

struct HomeCase {
  const char* name;
  std::optional<std::string> home;  // nullopt: HOME unset
  std::string base;                 // expected base; "<db>" stands for the user database's home
};

TEST(PathsTest, HomeRelativePaths) {
  const std::string db = user_db_home_text();
  // Without this, the two "<db>" rows would have no usable expected value.
  ASSERT_FALSE(db.empty()) << "the test user needs a user-database home";
  const std::vector<HomeCase> cases = {
      {"absolute", "/home/ops", "/home/ops"},
      {"trailing_slash", "/home/ops/", "/home/ops"},  // no doubled separator
      {"relative", "work", "work"},
      {"not_utf8_bytes_kept", "/home/\xff\xfe", "/home/\xff\xfe"},
      {"nonexistent_used_anyway", "/nonexistent/home", "/nonexistent/home"},
      {"empty_uses_user_db", "", "<db>"},
      {"unset_uses_user_db", std::nullopt, "<db>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each pass, and also when an ASSERT leaves the test early, so HOME is
    // restored either way.
    EnvGuard env;
    EnvGuard::put("HOME", c.home);
    const std::string base = c.base == "<db>" ? db : c.base;
    const auto home = home_dir();
    ASSERT_TRUE(home.has_value());
    // home_dir keeps the text of HOME unchanged, so "/home/ops/" is expected with its slash here,
    // while the paths built below must show "/home/ops/tavro/..." with a single one.
    EXPECT_EQ(home->native(), c.home && !c.home->empty() ? *c.home : db);
    EXPECT_EQ(profile_dir().native(), base + "/tavro/cfg/matrix");
    EXPECT_EQ(config_path().native(), base + "/tavro/cfg/tavro_roomwell.toml");
    EXPECT_EQ(log_dir().native(), base + "/tavro/var/logs");
  }
}

TEST(PathsTest, EachCallReadsTheEnvironmentAfresh) {
  EnvGuard env;
  EnvGuard::put("HOME", std::string("/a"));
  // Held across the change of HOME: the result is a value of its own and must still begin with /a,
  // while a new call must give /b. A home cached on first use would fail the last check.
  const auto first = config_path();
  EnvGuard::put("HOME", std::string("/b"));
  EXPECT_EQ(first.native(), "/a/tavro/cfg/tavro_roomwell.toml");
  EXPECT_EQ(config_path().native(), "/b/tavro/cfg/tavro_roomwell.toml");
}

// A uid the user database does not know, found by asking it.
std::optional<uid_t> unknown_uid() {
  // Tries 3999999999 down to 3999999001 and takes the first uid without an entry. If each of them
  // has one, the caller's ASSERT stops the test.
  for (uid_t uid = 3999999999u; uid > 3999999000u; --uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return std::nullopt;
}

TEST(PathsTest, UserDatabaseLookupWithoutEntry) {
  const auto uid = unknown_uid();
  ASSERT_TRUE(uid.has_value());
  const uid_t me = ::getuid();
  // One row holds the arguments of home_dir_from and its result; a null home_env stands for an
  // unset HOME. The row with a one-byte buffer uses the current uid, so it shows that a lookup
  // without enough room ends as "no home" and not as an error or a cut-off path.
  struct Case {
    const char* name;
    const char* home_env;
    uid_t uid;
    long buffer_size;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"own_entry", nullptr, me, 4096, user_db_home_text()},
      {"unknown_uid", nullptr, *uid, 4096, std::nullopt},
      {"empty_home_unknown_uid", "", *uid, 4096, std::nullopt},
      {"buffer_too_small_is_no_entry", nullptr, me, 1, std::nullopt},
      {"home_wins_over_lookup", "/h", *uid, 4096, std::string("/h")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = detail::home_dir_from(c.home_env, c.uid, c.buffer_size);
    // Must be fatal: once both sides agree on having a value, c.expected can be dereferenced
    // below.
    ASSERT_EQ(home.has_value(), c.expected.has_value());
    if (home) {
      EXPECT_EQ(home->native(), *c.expected);
    }
  }
  // With no home at all, every path lives below /tmp.
  const auto base = detail::base_dir(detail::home_dir_from(nullptr, *uid, 4096));
  EXPECT_EQ(join_path(base, "tavro/cfg/matrix").native(), "/tmp/tavro/cfg/matrix");
}

// A separator is added when the left side is neither empty nor already ends in one. Nothing is
// normalised: "a//" and "x" give "a//x", with both slashes kept.
TEST(PathsTest, JoinInsertsOneSeparatorOnlyWhenNeeded) {
  struct Case {
    const char* left;
    const char* right;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"", "x", "x"},
                                         {"/", "x", "/x"},
                                         {"a", "x", "a/x"},
                                         {"a/", "x/y", "a/x/y"},
                                         {"a//", "x", "a//x"}}) {
    EXPECT_EQ(join_path(c.left, c.right).native(), c.expected) << c.left << " + " << c.right;
  }
}

struct SocketCase {
  const char* name;
  std::optional<std::string> socket_dir_env;
  std::optional<std::string> home;
  std::string expected;  // the socket path, or "missing: <reason>"
};

// TAVRO_SOCKET_DIR wins over HOME, even when it is empty, which gives the relative path
// "tavro_roomwell/rpc.sock". An override that is not UTF-8 counts as absent, so HOME decides. An
// unset HOME is then reported as missing, without asking the user database, and an empty one gives
// a path starting at "/tavro".
TEST(PathsTest, SocketDirAndPath) {
  const std::vector<SocketCase> cases = {
      {"override_absolute", "/run/svc", "/home/ops", "/run/svc/tavro_roomwell/rpc.sock"},
      {"override_relative", "relative/dir", "/home/ops", "relative/dir/tavro_roomwell/rpc.sock"},
      {"override_empty", "", "/home/ops", "tavro_roomwell/rpc.sock"},
      {"override_trailing_slash", "/run/svc/", std::nullopt, "/run/svc/tavro_roomwell/rpc.sock"},
      {"override_without_home", "/run/svc", std::nullopt, "/run/svc/tavro_roomwell/rpc.sock"},
      {"home", std::nullopt, "/home/ops", "/home/ops/tavro/var/sockets/tavro_roomwell/rpc.sock"},
      {"home_empty", std::nullopt, "", "/tavro/var/sockets/tavro_roomwell/rpc.sock"},
      {"override_not_utf8_falls_back", "/run/\xff", "/home/ops", "/home/ops/tavro/var/sockets/tavro_roomwell/rpc.sock"},
      {"home_missing", std::nullopt, std::nullopt, "missing: environment variable not found"},
      {"override_not_utf8_home_missing", "/run/\xff", std::nullopt, "missing: environment variable not found"},
      {"home_not_utf8", std::nullopt, "/home/\xc3\x28", "missing: environment variable was not valid unicode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    // Both variables are set or unset in every row, so values from the caller's own environment
    // cannot change the outcome.
    EnvGuard::put("TAVRO_SOCKET_DIR", c.socket_dir_env);
    EnvGuard::put("HOME", c.home);
    const auto dir = socket_dir();
    const auto path = socket_path();
    if (const auto* missing = std::get_if<HomeMissing>(&path)) {
      EXPECT_EQ("missing: " + missing->reason, c.expected);
      // socket_dir and socket_path must agree on whether a home was found.
      ASSERT_TRUE(std::holds_alternative<HomeMissing>(dir));
      // Skips the std::get below, which would throw for a HomeMissing.
      continue;
    }
    EXPECT_EQ(std::get<std::filesystem::path>(path).native(), c.expected);
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(dir));
    EXPECT_EQ(std::get<std::filesystem::path>(dir).native() + "/rpc.sock", c.expected);
  }
}

}  // namespace
}  // namespace roomwell::profile
