#include "file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "roomwell/common/os_error.hpp"
#include "roomwell/common/utf8.hpp"

namespace roomwell::profile::detail {

Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  // O_NONBLOCK only matters for a FIFO in the file's place: opening it must not wait for a
  // writer. Regular files ignore the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::error_code(errno, std::generic_category());

  std::string text;
  char chunk[8192];
  std::error_code failure;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::error_code(errno, std::generic_category());
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failure) return failure;
  if (!valid_utf8(text)) return make_error_code(IoFault::InvalidUtf8);
  return text;
}

}  // namespace roomwell::profile::detail
