#pragma once
// Small helpers shared by the fuzz targets: a failed invariant aborts with a message (libFuzzer
// then keeps the input), and a private HOME below $TMPDIR for targets that touch files.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace roomwell::fuzz {

[[noreturn]] inline void invariant_failed(const char* what, std::string_view detail, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A directory of its own below $TMPDIR (or /tmp), removed at normal exit. It becomes HOME, so
// code that reads or writes below the home directory touches only this tree.
inline const std::filesystem::path& private_home() {
  static const std::filesystem::path home = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/roomwell_fuzz_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    ::setenv("HOME", pattern.c_str(), 1);
    ::unsetenv("TAVRO_SOCKET_DIR");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(private_home(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return home;
}

}  // namespace roomwell::fuzz

// FUZZ_CHECK(cond) / FUZZ_CHECK_MSG(cond, detail): abort with the condition's text (and `detail`) when false.
#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::roomwell::fuzz::invariant_failed(#cond, {}, __FILE__, __LINE__))
#define FUZZ_CHECK_MSG(cond, detail) \
  ((cond) ? (void)0 : ::roomwell::fuzz::invariant_failed(#cond, (detail), __FILE__, __LINE__))
