#include "roomwell/profile/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <variant>

#include <toml++/toml.h>

#include "file_read.hpp"
#include "roomwell/common/private_files.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/common/write_all.hpp"
#include "roomwell/profile/paths.hpp"
#include "roomwell/profile/toml_write.hpp"
#include "toml_read.hpp"

namespace roomwell::profile {

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kDefaultPort = 3790;
constexpr const char* kPortKey = "ui_port";
constexpr const char* kSocketKey = "server_socket_path";

std::string default_socket_text() {
  auto path = socket_path();
  if (auto* p = std::get_if<fs::path>(&path)) return lossy_utf8(p->native());
  return {};
}

// Creates a new, empty file beside `target` under a name no other writer uses.
Result<fs::path, std::error_code> create_temporary(const fs::path& target, int& fd_out) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const fs::path dir = target.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = "." + target.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random());
    fs::path candidate = dir.empty() ? fs::path(name) : dir / name;
    const int fd = open_private_file(candidate, O_WRONLY | O_EXCL | O_NOCTTY);
    if (fd >= 0) {
      fd_out = fd;
      return candidate;
    }
    if (errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  return std::error_code(EEXIST, std::generic_category());
}

// The file the new text replaces: a symbolic link at the configuration path is followed, so the
// operator's link stays a link.
fs::path replacement_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes `text` to a temporary file, flushes it to disk and renames it over `target`, so that a
// reader sees either the old or the new file, never a part of one. On failure the temporary is
// removed and `target` is untouched.
SResult<void> replace_file(const fs::path& target, std::string_view text) {
  int fd = -1;
  auto temp = create_temporary(target, fd);
  if (!temp.ok()) return ServiceError::io(temp.error());

  std::error_code failure;
  // A replaced file keeps the permissions the operator gave it; a new one stays 0600.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    failure = {errno, std::generic_category()};
  }
  if (!failure) failure = write_all(fd, text);
  if (!failure && ::fsync(fd) != 0) failure = {errno, std::generic_category()};
  if (::close(fd) != 0 && !failure) failure = {errno, std::generic_category()};
  if (!failure && ::rename(temp->c_str(), target.c_str()) != 0) failure = {errno, std::generic_category()};
  if (failure) {
    ::unlink(temp->c_str());
    return ServiceError::io(failure);
  }
  // The rename is done; a failed directory sync cannot undo it, so it is not reported.
  sync_directory(target.parent_path());
  return {};
}

}  // namespace

RoomwellConfig default_config() { return RoomwellConfig{kDefaultPort, default_socket_text()}; }

SResult<RoomwellConfig> load_config() {
  const fs::path path = config_path();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return default_config();

  auto text = detail::read_text_file(path);
  if (!text.ok()) return ServiceError::io(text.error());

  toml::table table;
  try {
    table = toml::parse(text.value());
  } catch (const toml::parse_error& err) {
    return ServiceError::config(detail::describe_syntax_error(err, /*redact=*/false));
  }

  RoomwellConfig config;
  config.ui_port = kDefaultPort;
  if (const toml::node* port = table.get(kPortKey)) {
    const auto* value = port->as_integer();
    if (value == nullptr) return ServiceError::config(detail::wrong_type(kPortKey, "an integer", *port));
    const std::int64_t n = value->get();
    if (n < 0 || n > 65535) {
      return ServiceError::config("invalid value: expected an integer from 0 to 65535 for `ui_port`, found " +
                                  std::to_string(n) + detail::at_position(port->source().begin));
    }
    config.ui_port = static_cast<std::uint16_t>(n);
  }
  if (const toml::node* socket = table.get(kSocketKey)) {
    const auto* value = socket->as_string();
    if (value == nullptr) return ServiceError::config(detail::wrong_type(kSocketKey, "a string", *socket));
    config.server_socket_path = value->get();
  } else {
    config.server_socket_path = default_socket_text();
  }
  return config;
}

std::string config_to_toml(const RoomwellConfig& config) {
  std::string out = std::string(kPortKey) + " = " + std::to_string(config.ui_port) + "\n";
  out += kSocketKey;
  out += " = ";
  // A TOML document is UTF-8: stray bytes become U+FFFD rather than an unreadable file.
  out += toml_string(valid_utf8(config.server_socket_path) ? config.server_socket_path
                                                          : lossy_utf8(config.server_socket_path));
  out += "\n";
  return out;
}

SResult<void> save_config(const RoomwellConfig& config) {
  const fs::path path = config_path();
  if (!valid_utf8(config.server_socket_path)) {
    return ServiceError::config("invalid value: `server_socket_path` is not valid UTF-8");
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // New directories are the owner's alone, whatever the file-creation mask.
    if (int err = create_private_directories(parent); err != 0) {
      // A file where a directory belongs: said as before ("Not a directory").
      if (err == EEXIST) err = ENOTDIR;
      return ServiceError::io(std::error_code(err, std::generic_category()));
    }
  }
  return replace_file(replacement_target(path), config_to_toml(config));
}

}  // namespace roomwell::profile
