/*
 * Carries on after a partial write from the first byte not yet taken; an empty buffer succeeds
 * without any system call, and `written` stays exact on each way out.
 */
#include "roomwell/common/write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "roomwell/common/os_error.hpp"

namespace roomwell {

std::error_code write_all(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) return make_error_code(IoFault::WriteZero);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace roomwell
