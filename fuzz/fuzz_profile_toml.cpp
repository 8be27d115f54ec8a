// The connection-profile reader: file text in, a profile or a logged refusal out.
//
// Input: the text of one profile file. It is written as <HOME>/tavro/cfg/matrix/p.toml below a
// private HOME and the profile table is loaded the way the service loads it at start-up.
//
// Checked: the profile loads exactly when the text is TOML whose server_url, username and
// password are strings and whose registration_token, if present, is a string, with those
// values; otherwise the implicit "local" profile stands alone and one WARN line says why.
// That line must quote nothing of the file (it may hold a password): no run of six or more
// capital letters from the input may appear in it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "fuzz_support.hpp"
#include "roomwell/logging/test_capture.hpp"
#include "roomwell/profile/profiles.hpp"

namespace {

using namespace roomwell;

struct Harness {
  Harness() : file(fuzz::private_home() / "tavro/cfg/matrix/p.toml") {
    std::filesystem::create_directories(file.parent_path());
  }
  std::filesystem::path file;
  logging::LogCapture capture{"tavro_roomwell_server::profile=warn"};
};

Harness& harness() {
  static Harness h;
  return h;
}

// What the reader should make of `text`, worked out with toml++ directly.
std::optional<profile::ProfileConfig> expected_profile(const std::string& text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const auto url = table["server_url"].value<std::string>();
  const auto user = table["username"].value<std::string>();
  const auto password = table["password"].value<std::string>();
  const toml::node* token = table.get("registration_token");
  if (!url || !user || !password || !table.get("server_url")->is_string() || !table.get("username")->is_string() ||
      !table.get("password")->is_string() || (token && !token->is_string())) {
    return std::nullopt;
  }
  profile::ProfileConfig p{*url, *user, *password, std::nullopt};
  if (token) p.registration_token = token->as_string()->get();
  return p;
}

// Every maximal run of at least six capital letters in `text` that also occurs in `line`.
std::string quoted_run(std::string_view text, std::string_view line) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < 'A' || text[i] > 'Z') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= 'A' && text[j] <= 'Z') ++j;
    const std::string_view run = text.substr(i, j - i);
    if (run.size() >= 6 && line.find(run) != std::string_view::npos) return std::string(run);
    i = j;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(h.file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  h.capture.clear();
  const profile::ProfileTable table = profile::load_profiles();
  const auto events = h.capture.events();
  const auto expected = expected_profile(text);

  FUZZ_CHECK(table.size() == 1);
  if (expected) {
    FUZZ_CHECK_MSG(table.contains("p"), events.empty() ? std::string() : events.front().message);
    const profile::ProfileConfig& got = table.at("p");
    FUZZ_CHECK(got.server_url == expected->server_url);
    FUZZ_CHECK(got.username == expected->username);
    FUZZ_CHECK(got.password == expected->password);
    FUZZ_CHECK(got.registration_token == expected->registration_token);
    FUZZ_CHECK(events.empty());
    return 0;
  }
  FUZZ_CHECK_MSG(table.contains("local"), table.begin()->first);
  FUZZ_CHECK(events.size() == 1);
  const std::string& line = events.front().message;
  FUZZ_CHECK_MSG(line.starts_with("Failed to parse profile p: ") || line.starts_with("Failed to read profile p: "),
                 line);
  const std::string leaked = quoted_run(text, line);
  FUZZ_CHECK_MSG(leaked.empty(), line + "  (quotes " + leaked + ")");
  return 0;
}
