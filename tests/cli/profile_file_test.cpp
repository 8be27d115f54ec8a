// The profile files `profiles add` writes, read back by the service's own reader: every value
// comes back byte for byte, the file is private, and an existing file is kept unless replaced.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "profile_file.hpp"
#include "roomwell/profile/paths.hpp"
#include "roomwell/profile/profiles.hpp"

namespace roomwell::cli {
namespace {

namespace fs = std::filesystem;
using profile::testing::TempHome;

// Masking with 07777 drops the file type bits but keeps setuid, setgid and sticky, so a comparison
// with 0600u also fails on a stray special bit. If stat fails, the zeroed struct makes the result
// 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ProfileFile, ValuesRoundTripThroughTheServiceReader) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"quotes", R"(say "hi" and 'bye')"},
      {"backslashes", R"(C:\new\table \\ \u0041 \")"},
      {"newline_and_controls", std::string("line one\nline two\r\n\ttab \b\f \x01\x1F\x7F end")},
      {"non_ascii", "p\xC3\xA4ss \xE2\x80\x94 \xF0\x9F\x94\x91 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"toml_lookalikes", "\"\"\" ''' # not a comment\n[table]\nkey = \"x\""},
      {"empty", ""},
  };
  // A new TempHome for each row lets the same name "p" be written with replace off; a file left by
  // the previous row would make the write a refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    profile::ProfileConfig config;
    // The value goes into the URL, user name and token as well as the password, so the quoting of
    // all four strings is tried. In the "empty" row the token is set to an empty string, which
    // differs from not being set.
    config.server_url = "https://hs.example.org/" + c.value;
    config.username = "@admin:" + c.value;
    config.password = c.value;
    config.registration_token = c.value;
    config.admin_api = profile::AdminApi::Synapse;
    const fs::path dir = profile::profile_dir();
    // The return value is an optional error: nullopt means the file was written.
    ASSERT_EQ(write_profile_file(dir, "p", profile_text(config), false), std::nullopt);

    const profile::ProfileTable table = profile::load_profiles();
    // Checked with ASSERT because at() below throws for a missing name; the message shows the raw
    // file the reader rejected.
    ASSERT_EQ(table.count("p"), 1u) << profile::testing::read_file(dir / "p.toml");
    EXPECT_TRUE(table.at("p") == config) << profile::testing::read_file(dir / "p.toml");
    EXPECT_EQ(mode_of(dir / "p.toml"), 0600u);
  }
}

TEST(ProfileFile, OptionalKeysAreLeftOutWhenUnset) {
  TempHome home;
  profile::ProfileConfig config{"http://127.0.0.1:8008", "admin", "pw", std::nullopt, profile::AdminApi::None};
  // The whole text is compared, so a line for the unset token or for AdminApi::None would fail
  // here.
  EXPECT_EQ(profile_text(config),
            "# Written by tavro-roomwell profiles add. Readable by its owner only: it holds a password.\n"
            "server_url = \"http://127.0.0.1:8008\"\nusername = \"admin\"\npassword = \"pw\"\n");
  ASSERT_EQ(write_profile_file(profile::profile_dir(), "plain", profile_text(config), false), std::nullopt);
  const auto table = profile::load_profiles();
  ASSERT_EQ(table.count("plain"), 1u);
  EXPECT_TRUE(table.at("plain") == config);
}

TEST(ProfileFile, DirectoriesArePrivateAndAnExistingFileIsKeptUnlessReplaced) {
  TempHome home;
  const fs::path dir = profile::profile_dir();
  profile::ProfileConfig first{"http://a.test", "u", "one", std::nullopt, profile::AdminApi::None};
  profile::ProfileConfig second{"http://b.test", "u", "two", std::nullopt, profile::AdminApi::None};
  ASSERT_EQ(write_profile_file(dir, "x", profile_text(first), false), std::nullopt);
  EXPECT_EQ(mode_of(home.path() / "tavro"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  bool exists = false;
  // The last argument tells a refusal because of an existing file from other errors. The load that
  // follows shows the old content is still in place.
  const auto refused = write_profile_file(dir, "x", profile_text(second), false, &exists);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(exists);
  EXPECT_EQ(profile::load_profiles().at("x").server_url, "http://a.test");

  ASSERT_EQ(write_profile_file(dir, "x", profile_text(second), true), std::nullopt);
  EXPECT_EQ(profile::load_profiles().at("x").server_url, "http://b.test");
  EXPECT_EQ(mode_of(dir / "x.toml"), 0600u);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  // Counts x.toml as 1 and anything else as 100, so one sum checks both things: a leftover beside
  // it would give 101, and a missing x.toml cannot give 1.
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename() == "x.toml" ? 1 : 100;
  EXPECT_EQ(entries, 1u);
}

TEST(ProfileFile, NamesTheServiceWouldNotLoadUnderThatName) {
  using namespace std::string_literals;
  // The explicit length 5 keeps the NUL inside the string. \xFF is not UTF-8 at all, while
  // \xC2\x85 is valid UTF-8 for the control character U+0085. 201 bytes is one over the limit that
  // the list below still accepts.
  for (const std::string& bad : std::vector<std::string>{""s, ".hidden", "a/b", "tab\there", "nl\n", std::string("nul\0x", 5), "bad\xFF",
                                "c1\xC2\x85"s, std::string(201, 'n')}) {
    EXPECT_FALSE(profile::loadable_profile_name(bad)) << bad;
  }
  for (const std::string& good : std::vector<std::string>{"example"s, "ops.prod", "caf\xC3\xA9", "a-b_c", std::string(200, 'n')}) {
    EXPECT_TRUE(profile::loadable_profile_name(good)) << good;
  }
}

}  // namespace
}  // namespace roomwell::cli
