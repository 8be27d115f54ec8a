#include "roomwell/profile/profiles.hpp"

#include <filesystem>
#include <variant>

#include <toml++/toml.h>

#include "file_read.hpp"
#include "roomwell/common/os_error.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/common/text.hpp"
#include "roomwell/logging/log.hpp"
#include "roomwell/profile/paths.hpp"
#include "toml_read.hpp"

namespace roomwell::profile {

namespace {

namespace fs = std::filesystem;
namespace targets = logging::targets;

// The profile name of a directory entry, or nothing when the entry is not a profile file:
// the extension after the last dot (a dot at position 0 does not count) must be exactly "toml".
std::optional<std::string> profile_name(const std::string& entry_name) {
  const auto dot = entry_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (entry_name.compare(dot + 1, std::string::npos, "toml") != 0) return std::nullopt;
  return lossy_utf8(entry_name.substr(0, dot));
}

// The value found, for the refusal of an unsupported `admin_api`. The key holds no secret, so
// its value may be shown; a string is quoted and escaped so it cannot forge a log line.
std::string found_value(const toml::node& node) {
  if (const auto* s = node.as_string()) return debug_quoted(s->get());
  if (const auto* b = node.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (const auto* i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (node.is_floating_point()) return "a floating-point number";
  if (node.is_array()) return "an array";
  if (node.is_table()) return "a table";
  return "a date or time";
}

Result<AdminApi, std::string> parse_admin_api(const toml::node& node) {
  const auto* s = node.as_string();
  if (s != nullptr && s->get() == "synapse") return AdminApi::Synapse;
  return "admin_api: unsupported value " + found_value(node) + " (expected \"synapse\")";
}

// The descriptions name the key and a position only: the document holds a password, so none of
// its text may reach a log line.
Result<ProfileConfig, std::string> parse_profile(const std::string& text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& err) {
    return detail::describe_syntax_error(err, /*redact=*/true);
  }

  struct Field {
    const char* key;
    bool required;
  };
  static constexpr Field kFields[] = {
      {"server_url", true}, {"username", true}, {"password", true}, {"registration_token", false}};

  // Type faults first, then missing keys, each in field order.
  for (const Field& f : kFields) {
    const toml::node* node = table.get(f.key);
    if (node != nullptr && !node->is_string()) return detail::wrong_type(f.key, "a string", *node);
  }
  for (const Field& f : kFields) {
    if (f.required && table.get(f.key) == nullptr) return detail::missing_field(f.key);
  }

  ProfileConfig profile;
  profile.server_url = table.get(kFields[0].key)->as_string()->get();
  profile.username = table.get(kFields[1].key)->as_string()->get();
  profile.password = table.get(kFields[2].key)->as_string()->get();
  if (const toml::node* token = table.get(kFields[3].key)) profile.registration_token = token->as_string()->get();
  if (const toml::node* api = table.get("admin_api")) {
    auto mode = parse_admin_api(*api);
    if (!mode.ok()) return std::move(mode).error();
    profile.admin_api = *mode;
  }
  return profile;
}

void load_entry(const fs::path& path, const std::string& name, ProfileTable& table, LoadNotes notes) {
  auto text = detail::read_text_file(path);
  if (!text.ok()) {
    logging::warn(targets::kProfile, "Failed to read profile " + name + ": " + os_error_text(text.error()));
    return;
  }
  auto profile = parse_profile(text.value());
  if (!profile.ok()) {
    logging::warn(targets::kProfile, "Failed to parse profile " + name + ": " + profile.error());
    return;
  }
  if (notes == LoadNotes::All) logging::info(targets::kProfile, "Loaded profile: " + name);
  table.insert_or_assign(name, std::move(profile).value());
}

}  // namespace

ProfileConfig implicit_profile() { return {"http://127.0.0.1:6167", "", "", std::nullopt, AdminApi::None}; }

std::optional<std::string> admin_api_name(AdminApi api) {
  if (api == AdminApi::Synapse) return std::string("synapse");
  return std::nullopt;
}

ProfileTable load_profiles(LoadNotes notes) {
  ProfileTable table;
  const fs::path dir = profile_dir();
  std::error_code ec;
  // A missing, non-directory or unlistable profile directory is not worth a log line: the
  // implicit profile below covers it.
  if (fs::is_directory(dir, ec)) {
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      if (auto name = profile_name(path.filename().native())) load_entry(path, *name, table, notes);
    }
  }
  if (table.empty()) {
    if (notes == LoadNotes::All) {
      logging::info(targets::kProfile, "No profiles found, creating implicit 'local' profile");
    }
    table.emplace("local", implicit_profile());
  }
  return table;
}

bool loadable_profile_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  if (!valid_utf8(name)) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  }
  // C1 controls (U+0080 to U+009F) are two bytes, C2 80 to C2 9F.
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (static_cast<unsigned char>(name[i]) == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) return false;
  }
  return true;
}

}  // namespace roomwell::profile
