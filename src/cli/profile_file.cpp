#include "profile_file.hpp"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "roomwell/common/os_error.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/common/write_all.hpp"
#include "roomwell/profile/toml_write.hpp"

namespace roomwell::cli {

namespace fs = std::filesystem;
using profile::toml_string;

std::string profile_text(const profile::ProfileConfig& config) {
  std::string text = "# Written by tavro-roomwell profiles add. Readable by its owner only: it holds a password.\n";
  text += "server_url = " + toml_string(config.server_url) + "\n";
  text += "username = " + toml_string(config.username) + "\n";
  text += "password = " + toml_string(config.password) + "\n";
  if (config.registration_token) text += "registration_token = " + toml_string(*config.registration_token) + "\n";
  if (auto api = profile::admin_api_name(config.admin_api)) text += "admin_api = " + toml_string(*api) + "\n";
  return text;
}

namespace {

std::string describe(const fs::path& path, int error) {
  return lossy_utf8(path.native()) + ": " + os_error_text(error);
}

// Each missing directory of `dir` is made with mode 0700: the profiles hold passwords.
std::optional<std::string> make_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return describe(p, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return describe(p, errno);
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return describe(*it, errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_profile_file(const fs::path& dir, const std::string& name, const std::string& text,
                                              bool replace, bool* exists) {
  if (exists != nullptr) *exists = false;
  if (auto failed = make_private_directories(dir)) return failed;
  const fs::path target = dir / (name + ".toml");
  // A dot first and no ".toml" at the end: the service never takes the temporary file for a profile.
  std::string pattern = (dir / ("." + name + ".toml.XXXXXX")).native();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return describe(dir, errno);
  const fs::path temporary = pattern;
  auto abandon = [&](int error) {
    (void)::unlink(temporary.c_str());
    return describe(target, error);
  };
  std::size_t written = 0;
  std::error_code ec = write_all(fd, text, written);
  if (!ec && ::fchmod(fd, 0600) != 0) ec = std::error_code(errno, std::generic_category());
  if (!ec && ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  if (ec) return abandon(ec.value());

  if (replace) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
  } else {
    // Never over a file that appeared since the caller looked: the rename refuses an existing name.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      int error = errno;
      if (error == EINVAL || error == ENOSYS) {
        // A file system without the flag: a hard link refuses an existing name just as well.
        error = ::link(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
        (void)::unlink(temporary.c_str());
      }
      if (error != 0) {
        if (error == EEXIST && exists != nullptr) *exists = true;
        return abandon(error);
      }
    }
  }
  // The new name itself must survive a crash.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    (void)::close(dir_fd);
  }
  return std::nullopt;
}

}  // namespace roomwell::cli
