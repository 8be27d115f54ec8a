/*
 * Keeps a test's environment changes away from later tests and from the real home directory.
 * EnvGuard takes a snapshot of two variables when built and restores it when destroyed; TempHome
 * holds such a guard while HOME points at a new directory. EnvGuard::put records nothing itself,
 * so a guard must already be alive when a test calls it.
 */
#pragma once
// Test helpers: environment changes that are undone, and a throwaway home directory.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace roomwell::profile::testing {

// Saves HOME and TAVRO_SOCKET_DIR and puts them back when destroyed.
class EnvGuard {
 public:
  EnvGuard() : home_(get("HOME")), socket_dir_(get("TAVRO_SOCKET_DIR")) {}
  ~EnvGuard() {
    put("HOME", home_);
    put("TAVRO_SOCKET_DIR", socket_dir_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // nullopt unsets the variable.
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  static std::optional<std::string> get(const char* name) {
    // Copied at once, because a later setenv may invalidate the pointer. A variable set to ""
    // stays distinct from an unset one.
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::optional<std::string> home_;
  std::optional<std::string> socket_dir_;
};

// A fresh directory used as HOME (TAVRO_SOCKET_DIR unset) for one test; removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "roomwell-profile-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
    EnvGuard::put("HOME", path_.string());
    EnvGuard::put("TAVRO_SOCKET_DIR", std::nullopt);
  }
  ~TempHome() {
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  // Declared first, so it saves the variables before the constructor body changes them and
  // restores them after the directory is removed.
  EnvGuard env_;
  std::filesystem::path path_;
};

// A failed ASSERT returns from this helper only; the calling test runs on.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace roomwell::profile::testing
