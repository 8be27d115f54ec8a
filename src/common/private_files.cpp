#include "roomwell/common/private_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace roomwell {

namespace {

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with exactly mode 0700: the umask may have taken bits away, even the owner's write bit,
// which would stop the next level from being created.
int make_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return errno;
  if (::chmod(dir.c_str(), 0700) != 0) return errno;
  return 0;
}

}  // namespace

int create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  int err = make_private_directory(dir);
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      const int parent_err = create_private_directories(parent);
      if (parent_err != 0) return parent_err;
      err = make_private_directory(dir);
    }
  }
  if (err == EEXIST && is_existing_directory(dir)) return 0;
  return err;
}

int open_private_file(const std::filesystem::path& path, int flags) {
  flags |= O_CLOEXEC;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // The umask may have taken the owner's own bits.
      if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    fd = ::open(path.c_str(), flags & ~O_CREAT);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed between the two opens (a rotation elsewhere): create it after all.
  }
  return -1;
}

}  // namespace roomwell
