/*
 * Runs load_profiles against real files in a temporary home and checks both the returned table and
 * the captured log lines. Each row of profile_cases describes the files, the profiles they should
 * give and the messages expected. The Table test builds that directory, starts the capture, loads,
 * and compares. Two rules run through the rows: a bad file costs only its own profile, and the
 * implicit "local" profile appears just when no file could be loaded. Messages must never repeat
 * the marker secrets planted in broken files.
 */
#include "roomwell/profile/profiles.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "roomwell/logging/test_capture.hpp"
#include "roomwell/profile/paths.hpp"

namespace roomwell::profile {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using testing::TempHome;
using testing::write_file;

// Marks secret text in broken files: no log line may contain it.
constexpr const char* kSecret = "S3CR3T-7f2c";
// toml++ quotes the digits of a number it cannot hold; a secret can be all digits.
constexpr const char* kSecretDigits = "98765432109876543210";

const std::string kValid = "server_url = \"https://a.example\"\nusername = \"admin\"\npassword = \"pw\"\n";

// For a directory entry the content is not used.
struct Entry {
  std::string name;
  std::string content;
  bool directory = false;
};

struct Line {
  Level level;
  std::string message;
  // Gives std::sort a total order over level and message, so that lines can be compared without
  // relying on the order in which files are visited.
  bool operator<(const Line& o) const { return std::tie(level, message) < std::tie(o.level, o.message); }
  bool operator==(const Line& o) const = default;
};

struct ProfilesCase {
  const char* name;
  bool make_dir;
  std::vector<Entry> entries;
  std::map<std::string, ProfileConfig> expected;
  std::vector<Line> lines;  // in any order, except that the implicit-profile line comes last
};

// What kValid must parse to. No value is given for admin_api, so a file without that key has to
// yield the same default.
const ProfileConfig kA{"https://a.example", "admin", "pw", std::nullopt};
const Line kImplicit{Level::Info, "No profiles found, creating implicit 'local' profile"};

std::vector<ProfilesCase> profile_cases() {
  // A std::string, because + cannot join a string literal to a const char*.
  const std::string secret = kSecret;
  // Positions in the syntax errors can be counted by hand: "password = " is 11 characters, so a
  // value starts at column 12. The 20 digits of kSecretDigits fill columns 12 to 31, exceed a
  // signed 64-bit integer, and are reported at column 32. For admin_api, a wrong string is quoted,
  // an integer or boolean is shown in backticks, and other types are only named. The forge row
  // puts a real newline in the value through a TOML escape; the message must show it as \n, so
  // that it cannot start a log line of its own.
  return {
      {"missing_dir", false, {}, {{"local", implicit_profile()}}, {kImplicit}},
      {"empty_dir", true, {}, {{"local", implicit_profile()}}, {kImplicit}},
      {"two_profiles",
       true,
       {{"beta.toml", kValid}, {"alpha.toml", kValid}},
       {{"alpha", kA}, {"beta", kA}},
       {{Level::Info, "Loaded profile: alpha"}, {Level::Info, "Loaded profile: beta"}}},
      {"other_extensions_skipped",
       true,
       {{"ALPHA.TOML", kValid}, {"alpha.toml.bak", kValid}, {".toml", kValid}, {"toml", kValid}, {"notes.txt", kValid}},
       {{"local", implicit_profile()}},
       {kImplicit}},
      {"last_dot_splits_name",
       true,
       {{"a.b.toml", kValid}, {".hidden.toml", kValid}},
       {{"a.b", kA}, {".hidden", kA}},
       {{Level::Info, "Loaded profile: a.b"}, {Level::Info, "Loaded profile: .hidden"}}},
      {"name_not_utf8",
       true,
       {{"\xff.toml", kValid}},
       {{"\xEF\xBF\xBD", kA}},
       {{Level::Info, "Loaded profile: \xEF\xBF\xBD"}}},
      {"missing_password",
       true,
       {{"nopw.toml", "server_url = \"https://a.example\"\nusername = \"admin\"\n"}, {"ok.toml", kValid}},
       {{"ok", kA}},
       {{Level::Warn, "Failed to parse profile nopw: missing field `password` at line 1, column 1"},
        {Level::Info, "Loaded profile: ok"}}},
      {"wrong_type",
       true,
       {{"num.toml", "server_url = \"https://a.example\"\nusername = 5\npassword = \"" + secret + "\"\n"}},
       {{"local", implicit_profile()}},
       {{Level::Warn, "Failed to parse profile num: invalid type: expected a string for `username` at line 2, column 12"},
        kImplicit}},
      {"invalid_toml_never_quotes_the_file",
       true,
       {{"bool.toml", "server_url = \"https://a.example\"\nusername = \"admin\"\npassword = t" + secret + "\n"},
        {"key.toml", "server_url = \"u\"\n" + secret + " = 1\n" + secret + " = 2\n"},
        {"escape.toml", "password = \"\\q" + secret + "\"\n"},
        {"number.toml", "password = " + std::string(kSecretDigits) + "\n"},
        {"float.toml", "password = 1.2.3" + secret + "\n"},
        {"table.toml", "[" + secret + "]\n[" + secret + "]\n"},
        {"bare.toml", "password = " + secret + "\n"}},
       {{"local", implicit_profile()}},
       {{Level::Warn,
         "Failed to parse profile bool: invalid TOML syntax at line 3, column 13: error while parsing boolean: expected "
         "'true'"},
        {Level::Warn,
         "Failed to parse profile key: invalid TOML syntax at line 3, column 15: error while parsing key-value pair: "
         "cannot redefine existing integer"},
        {Level::Warn,
         "Failed to parse profile escape: invalid TOML syntax at line 1, column 14: error while parsing string: unknown "
         "escape sequence"},
        {Level::Warn,
         "Failed to parse profile number: invalid TOML syntax at line 1, column 32: error while parsing decimal "
         "integer"},
        {Level::Warn,
         "Failed to parse profile float: invalid TOML syntax at line 1, column 15: error while parsing floating-point: "
         "expected decimal digit or exponent"},
        {Level::Warn,
         "Failed to parse profile table: invalid TOML syntax at line 2, column 1: error while parsing table header: "
         "cannot redefine existing table"},
        {Level::Warn,
         "Failed to parse profile bare: invalid TOML syntax at line 1, column 12: error while parsing value: could not "
         "determine value type"},
        kImplicit}},
      {"extra_key_and_token",
       true,
       {{"tok.toml", kValid + "registration_token = \"rt\"\nnote = [1, 2]\n"}, {"plain.toml", kValid + "note = \"x\"\n"}},
       {{"tok", {"https://a.example", "admin", "pw", std::string("rt")}}, {"plain", kA}},
       {{Level::Info, "Loaded profile: tok"}, {Level::Info, "Loaded profile: plain"}}},
      {"empty_credentials_allowed",
       true,
       {{"e.toml", "server_url = \"http://h\"\nusername = \"\"\npassword = \"\"\n"}},
       {{"e", {"http://h", "", "", std::nullopt}}},
       {{Level::Info, "Loaded profile: e"}}},
      {"token_wrong_type",
       true,
       {{"t.toml", kValid + "registration_token = 7\n"}},
       {{"local", implicit_profile()}},
       {{Level::Warn,
         "Failed to parse profile t: invalid type: expected a string for `registration_token` at line 4, column 22"},
        kImplicit}},
      {"directory_named_toml",
       true,
       {{"x.toml", "", true}, {"ok.toml", kValid}},
       {{"ok", kA}},
       {{Level::Warn, "Failed to read profile x: Is a directory (os error 21)"}, {Level::Info, "Loaded profile: ok"}}},
      {"content_not_utf8",
       true,
       {{"bin.toml", "server_url = \"\xff\"\nusername = \"a\"\npassword = \"" + secret + "\"\n"}},
       {{"local", implicit_profile()}},
       {{Level::Warn, "Failed to read profile bin: stream did not contain valid UTF-8"}, kImplicit}},
      {"admin_api_synapse",
       true,
       {{"adm.toml", kValid + "admin_api = \"synapse\"\nnote = 1\n"}},
       {{"adm", {"https://a.example", "admin", "pw", std::nullopt, AdminApi::Synapse}}},
       {{Level::Info, "Loaded profile: adm"}}},
      {"admin_api_unsupported",
       true,
       {{"foo.toml", kValid + "admin_api = \"foo\"\n"},
        {"case.toml", kValid + "admin_api = \"Synapse\"\n"},
        {"empty.toml", kValid + "admin_api = \"\"\n"},
        {"forge.toml", kValid + "admin_api = \"x\\n[WARN] y\"\n"},
        {"int.toml", kValid + "admin_api = 5\n"},
        {"bool.toml", kValid + "admin_api = true\n"},
        {"float.toml", kValid + "admin_api = 2.5\n"},
        {"list.toml", kValid + "admin_api = [\"synapse\"]\n"},
        {"table.toml", kValid + "[admin_api]\nkind = \"synapse\"\n"},
        {"ok.toml", kValid}},
       {{"ok", kA}},
       {{Level::Warn, R"(Failed to parse profile foo: admin_api: unsupported value "foo" (expected "synapse"))"},
        {Level::Warn, R"(Failed to parse profile case: admin_api: unsupported value "Synapse" (expected "synapse"))"},
        {Level::Warn, R"(Failed to parse profile empty: admin_api: unsupported value "" (expected "synapse"))"},
        {Level::Warn,
         R"(Failed to parse profile forge: admin_api: unsupported value "x\n[WARN] y" (expected "synapse"))"},
        {Level::Warn, "Failed to parse profile int: admin_api: unsupported value integer `5` (expected \"synapse\")"},
        {Level::Warn,
         "Failed to parse profile bool: admin_api: unsupported value boolean `true` (expected \"synapse\")"},
        {Level::Warn,
         "Failed to parse profile float: admin_api: unsupported value a floating-point number (expected \"synapse\")"},
        {Level::Warn, "Failed to parse profile list: admin_api: unsupported value an array (expected \"synapse\")"},
        {Level::Warn, "Failed to parse profile table: admin_api: unsupported value a table (expected \"synapse\")"},
        {Level::Info, "Loaded profile: ok"}}},
      {"admin_api_after_the_required_keys",
       true,
       {{"m.toml", "server_url = \"http://h\"\nadmin_api = 1\n"}},
       {{"local", implicit_profile()}},
       {{Level::Warn, "Failed to parse profile m: missing field `username` at line 1, column 1"}, kImplicit}},
      {"local_file_replaces_implicit",
       true,
       {{"local.toml", kValid}},
       {{"local", kA}},
       {{Level::Info, "Loaded profile: local"}}},
  };
}

// Compares field by field. A field added to ProfileConfig must be added here too, or a difference
// in it would pass unnoticed.
bool same_profile(const ProfileConfig& a, const ProfileConfig& b) {
  return a.server_url == b.server_url && a.username == b.username && a.password == b.password &&
         a.registration_token == b.registration_token && a.admin_api == b.admin_api;
}

TEST(LoadProfilesTest, Table) {
  for (const auto& c : profile_cases()) {
    SCOPED_TRACE(c.name);
    // New for each row, so files from one case cannot be loaded by the next.
    TempHome home;
    const fs::path dir = profile_dir();
    // Fatal and placed before the first write: if profile_dir did not follow HOME, the rows would
    // put their files outside the temporary directory.
    ASSERT_EQ(dir, home.path() / "tavro/cfg/matrix");
    // make_dir matters for rows without file entries, since write_file creates the parent
    // directory itself. It separates "missing_dir" from "empty_dir".
    if (c.make_dir) fs::create_directories(dir);
    for (const auto& e : c.entries) {
      if (e.directory) {
        fs::create_directories(dir / e.name);
      } else {
        write_file(dir / e.name, e.content);
      }
    }

    // Started after the files are in place and before the load, whose messages it has to collect.
    logging::LogCapture capture;
    const ProfileTable table = load_profiles();

    // Equal sizes together with finding every expected name prove that the table holds no other
    // profile.
    ASSERT_EQ(table.size(), c.expected.size());
    for (const auto& [name, want] : c.expected) {
      auto it = table.find(name);
      ASSERT_NE(it, table.end()) << name;
      EXPECT_TRUE(same_profile(it->second, want)) << name;
    }

    std::vector<Line> got;
    for (const auto& ev : capture.events()) {
      // Events of other log targets are left out, so they do not count as unexpected lines.
      if (ev.target != logging::targets::kProfile) continue;
      // Checked on each message separately from the exact comparison below, so a leaked secret is
      // reported as such even if a row's expected text were changed to include it.
      EXPECT_EQ(ev.message.find(kSecret), std::string::npos) << ev.message;
      EXPECT_EQ(ev.message.find(kSecretDigits), std::string::npos) << ev.message;
      got.push_back({ev.level, ev.message});
    }
    std::vector<Line> want = c.lines;
    // Has to happen before the sort, which destroys the order of arrival. A row that expects the
    // implicit line lists it last, so want.back() tells whether the check applies.
    if (!want.empty() && want.back() == kImplicit) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), kImplicit) << "the implicit profile is announced after every file";
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    // Fatal, because the loop indexes both vectors by the size of got.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].level, want[i].level) << want[i].message;
      EXPECT_EQ(got[i].message, want[i].message);
    }
  }
}

TEST(LoadProfilesTest, ProfileDirThatIsAFileGivesImplicitProfile) {
  TempHome home;
  // Creates the parent directories and then a regular file at the place where the profile
  // directory should be. The load must treat this like a missing directory: one implicit profile,
  // one announcement and no "Failed" message, even though the file's content would be a valid
  // profile.
  write_file(profile_dir(), kValid);
  logging::LogCapture capture;
  const ProfileTable table = load_profiles();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_TRUE(same_profile(table.at("local"), implicit_profile()));
  EXPECT_EQ(capture.find("No profiles found").size(), 1u);
  EXPECT_TRUE(capture.find("Failed").empty());
}

}  // namespace
}  // namespace roomwell::profile
