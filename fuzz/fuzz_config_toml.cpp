// The service configuration reader and writer: file text in, a configuration or an error out.
//
// Input: the text of the configuration file, written as <HOME>/tavro/cfg/tavro_roomwell.toml
// below a private HOME, then read with load_config.
//
// Checked: the read succeeds exactly when the text is TOML whose ui_port, if present, is an
// integer from 0 to 65535 and whose server_socket_path, if present, is a string, with those
// values (defaults otherwise); a failure is a Config or Io error with a display text; and a
// configuration that was read, saved with save_config and read again is the same.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "fuzz_support.hpp"
#include "roomwell/profile/config.hpp"
#include "roomwell/profile/paths.hpp"

namespace {

using namespace roomwell;

std::optional<profile::RoomwellConfig> expected_config(const std::string& text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  profile::RoomwellConfig config = profile::default_config();
  if (const toml::node* port = table.get("ui_port")) {
    if (!port->is_integer()) return std::nullopt;
    const std::int64_t n = port->as_integer()->get();
    if (n < 0 || n > 65535) return std::nullopt;
    config.ui_port = static_cast<std::uint16_t>(n);
  }
  if (const toml::node* path = table.get("server_socket_path")) {
    if (!path->is_string()) return std::nullopt;
    config.server_socket_path = path->as_string()->get();
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = [] {
    (void)fuzz::private_home();
    const auto path = profile::config_path();
    std::filesystem::create_directories(path.parent_path());
    return path;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  const auto got = profile::load_config();
  const auto expected = expected_config(text);
  if (!got.ok()) {
    const ServiceError& e = got.error();
    FUZZ_CHECK(e.kind() == ServiceError::Kind::Config || e.kind() == ServiceError::Kind::Io);
    FUZZ_CHECK(!e.display().empty());
    FUZZ_CHECK_MSG(!expected, e.display());
    return 0;
  }
  FUZZ_CHECK_MSG(expected.has_value(), text);
  FUZZ_CHECK(got->ui_port == expected->ui_port);
  FUZZ_CHECK(got->server_socket_path == expected->server_socket_path);

  const auto saved = profile::save_config(*got);
  FUZZ_CHECK_MSG(saved.ok(), saved.ok() ? std::string() : saved.error().display());
  const auto again = profile::load_config();
  FUZZ_CHECK_MSG(again.ok(), again.ok() ? std::string() : again.error().display());
  FUZZ_CHECK(again->ui_port == got->ui_port);
  FUZZ_CHECK_MSG(again->server_socket_path == got->server_socket_path, profile::config_to_toml(*got));
  return 0;
}
