/*
 * Puts the access token on disk in two stages: the directory is created or tightened first, then
 * the token goes into a temporary file there that is renamed over the final name. The first
 * failure ends the work, and its text is returned.
 */
#include "token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "roomwell/common/os_error.hpp"
#include "roomwell/common/private_files.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/common/write_all.hpp"

namespace roomwell::console {

namespace fs = std::filesystem;

namespace {

// <tree>/var/console, made 0700 where missing, and refused unless it is a directory of ours
// that nobody else can write.
std::optional<std::string> prepare_token_dir(const fs::path& dir) {
  if (const int err = create_private_directories(dir); err != 0) {
    return "cannot create " + lossy_utf8(dir.string()) + ": " + os_error_text(err);
  }
  struct stat st{};
  // lstat does not follow a final symlink, so a link placed at this path fails the directory test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return "cannot read " + lossy_utf8(dir.string()) + ": " + os_error_text(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return lossy_utf8(dir.string()) + " is not a directory owned by this user";
  }
  // Any group or other bit triggers the chmod: 0750 leaves 0050 under the mask, while 0700 leaves
  // 0.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return "cannot restrict " + lossy_utf8(dir.string()) + ": " + os_error_text(errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_token(const fs::path& file, const std::string& token) {
  if (auto fault = prepare_token_dir(file.parent_path())) return fault;
  const fs::path temp = file.string() + ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  // O_EXCL demands a new file, hence the unlink of any leftover with the same process id.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + lossy_utf8(temp.string()) + ": " + os_error_text(errno);
  std::error_code failure;
  if (::fchmod(fd, 0600) != 0) failure = {errno, std::generic_category()};
  if (!failure) failure = write_all(fd, token + "\n");
  // Data is flushed before the rename, so the final name does not point at unwritten contents
  // after a crash.
  if (!failure && ::fsync(fd) != 0) failure = {errno, std::generic_category()};
  if (::close(fd) != 0 && !failure) failure = {errno, std::generic_category()};
  if (!failure && ::rename(temp.c_str(), file.c_str()) != 0) failure = {errno, std::generic_category()};
  if (failure) {
    ::unlink(temp.c_str());
    return "cannot write " + lossy_utf8(file.string()) + ": " + os_error_text(failure);
  }
  return std::nullopt;
}

}  // namespace roomwell::console
