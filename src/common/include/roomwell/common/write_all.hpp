#pragma once
// The one loop that writes a whole buffer to a descriptor.

#include <cstddef>
#include <string_view>
#include <system_error>

namespace roomwell {

// Writes every byte of `bytes` to `fd`. A write interrupted by a signal is retried; any other
// failure ends the loop with errno's error, and a write that accepts no bytes ends it with
// IoFault::WriteZero ("failed to write whole buffer") rather than looping for ever. `written`
// receives the bytes written before the end, whatever the outcome. Blocking.
std::error_code write_all(int fd, std::string_view bytes, std::size_t& written);

inline std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  return write_all(fd, bytes, written);
}

}  // namespace roomwell
