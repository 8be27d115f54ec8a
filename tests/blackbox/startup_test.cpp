// Start-up of the real binary: where the socket goes, what is in the way, modes, the
// environment, closed standard input and a small descriptor limit. One daemon per case.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client.hpp"
#include "daemon.hpp"

namespace roomwell::blackbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHealth = R"({"service":"tavro_roomwell","status":"ok","version":"0.1.0"})";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool serves_health(const fs::path& socket) {
  const HttpResponse r = http_get(socket, "/health");
  return r.status == 200 && r.body == kHealth;
}

// Leaves a socket file at `path`, as a killed daemon does.
void make_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The "Error: " lines of a daemon that must have failed with exit status 1.
void expect_start_error(Daemon& daemon, const std::string& expected_line) {
  const auto status = daemon.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running; stdout:\n" << daemon.out();
  EXPECT_EQ(*status, 1) << daemon.err();
  const auto errors = lines_starting(daemon.err_lines(), "Error: ");
  ASSERT_EQ(errors.size(), 1u) << daemon.err();
  if (!expected_line.empty()) {
    EXPECT_EQ(errors[0], expected_line);
  }
  EXPECT_EQ(daemon.out().find("Server listening on "), std::string::npos);
}

DaemonOptions with_env(std::map<std::string, std::optional<std::string>> env) {
  DaemonOptions options;
  options.env = std::move(env);
  return options;
}

// ---------------------------------------------------------------------------------------------
// Whatever is at the socket path

struct InTheWayCase {
  const char* name;
  std::function<void(const fs::path& socket, const fs::path& root)> setup;
  bool serves;
};
void PrintTo(const InTheWayCase& c, std::ostream* os) { *os << c.name; }

class SocketPathInTheWay : public ::testing::TestWithParam<InTheWayCase> {};

TEST_P(SocketPathInTheWay, Start) {
  const auto& c = GetParam();
  TempDir dir;
  const fs::path socket_dir = dir.path() / "s/tavro_roomwell";
  const fs::path socket = socket_dir / "rpc.sock";
  fs::create_directories(socket_dir);
  c.setup(socket, dir.path());
  Daemon daemon(dir.path(), with_env({{"TAVRO_SOCKET_DIR", (dir.path() / "s").string()}}));
  if (!c.serves) {
    expect_start_error(daemon, "");
    return;
  }
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  EXPECT_EQ(daemon.socket_path(), socket);
  EXPECT_TRUE(serves_health(socket));
  // Removing the path never follows a symbolic link.
  if (fs::exists(dir.path() / "victim")) {
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
  }
}

const InTheWayCase kInTheWayCases[] = {
    {"nothing", [](const fs::path&, const fs::path&) {}, true},
    {"stale_socket", [](const fs::path& socket, const fs::path&) { make_stale_socket(socket); }, true},
    {"regular_file", [](const fs::path& socket, const fs::path&) { write_file(socket, "x"); }, true},
    {"symlink",
     [](const fs::path& socket, const fs::path& root) {
       write_file(root / "victim", "keep");
       fs::create_symlink(root / "victim", socket);
     },
     true},
    {"directory", [](const fs::path& socket, const fs::path&) { fs::create_directory(socket); }, false},
};

INSTANTIATE_TEST_SUITE_P(Binary, SocketPathInTheWay, ::testing::ValuesIn(kInTheWayCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// The socket path's length limit (the address holds 107 bytes and a zero)

class SocketPathLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SocketPathLength, Start) {
  const std::size_t length = GetParam();
  TempDir dir;
  const std::string tail = "/tavro_roomwell/rpc.sock";
  const std::string base = dir.path().string() + "/";
  const std::string socket_dir = base + std::string(length - tail.size() - base.size(), 'p');
  ASSERT_EQ((socket_dir + tail).size(), length);
  Daemon daemon(dir.path(), with_env({{"TAVRO_SOCKET_DIR", socket_dir}}));
  if (length < 108) {
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    EXPECT_TRUE(serves_health(socket_dir + tail));
  } else {
    expect_start_error(daemon, "Error: path must be shorter than SUN_LEN");
  }
}

INSTANTIATE_TEST_SUITE_P(Binary, SocketPathLength, ::testing::Values(107u, 108u),
                         [](const auto& p) { return std::to_string(p.param) + "_bytes"; });

// ---------------------------------------------------------------------------------------------
// TAVRO_SOCKET_DIR taken as given, relative to the working directory

struct SocketDirCase {
  const char* name;
  const char* value;
  const char* path;  // expected socket path as logged
};
void PrintTo(const SocketDirCase& c, std::ostream* os) { *os << c.name; }

class SocketDirVariable : public ::testing::TestWithParam<SocketDirCase> {};

TEST_P(SocketDirVariable, Start) {
  const auto& c = GetParam();
  TempDir dir;
  const fs::path cwd = dir.path() / "work";
  DaemonOptions options = with_env({{"TAVRO_SOCKET_DIR", c.value}});
  options.cwd = cwd;
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  EXPECT_EQ(lines_starting(daemon.out_lines(), "[INFO] Server listening on "),
            std::vector<std::string>{std::string("[INFO] Server listening on ") + c.path});
  EXPECT_TRUE(serves_health(cwd / c.path));
}

const SocketDirCase kSocketDirCases[] = {
    {"relative", "rel/dir", "rel/dir/tavro_roomwell/rpc.sock"},
    {"relative_trailing_slash", "rel/dir/", "rel/dir/tavro_roomwell/rpc.sock"},
    {"empty", "", "tavro_roomwell/rpc.sock"},
};

INSTANTIATE_TEST_SUITE_P(Binary, SocketDirVariable, ::testing::ValuesIn(kSocketDirCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// A socket directory that cannot be created

struct NoDirCase {
  const char* name;
  std::function<void(const fs::path& root)> setup;
  const char* socket_dir;  // below the root
  const char* error;
  bool needs_permissions;  // meaningless for root, who may write anywhere
};
void PrintTo(const NoDirCase& c, std::ostream* os) { *os << c.name; }

class SocketDirCannotBeCreated : public ::testing::TestWithParam<NoDirCase> {};

TEST_P(SocketDirCannotBeCreated, Start) {
  const auto& c = GetParam();
  if (c.needs_permissions && ::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  c.setup(dir.path());
  Daemon daemon(dir.path(), with_env({{"TAVRO_SOCKET_DIR", (dir.path() / c.socket_dir).string()}}));
  expect_start_error(daemon, c.error);
}

const NoDirCase kNoDirCases[] = {
    {"file_as_parent", [](const fs::path& root) { write_file(root / "file", "x"); }, "file/sub",
     "Error: Not a directory (os error 20)", false},
    {"file_as_socket_dir", [](const fs::path& root) { write_file(root / "d/tavro_roomwell", "x"); }, "d",
     "Error: File exists (os error 17)", false},
    {"read_only_parent",
     [](const fs::path& root) {
       fs::create_directory(root / "ro");
       ::chmod((root / "ro").c_str(), 0500);
     },
     "ro/sub", "Error: Permission denied (os error 13)", true},
};

INSTANTIATE_TEST_SUITE_P(Binary, SocketDirCannotBeCreated, ::testing::ValuesIn(kNoDirCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Modes: the socket 0600, the directories created for it 0700, whatever the umask

class SocketModes : public ::testing::TestWithParam<unsigned> {};

TEST_P(SocketModes, Private) {
  TempDir dir;
  const fs::path existing = dir.path() / "pre";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  DaemonOptions options = with_env({{"TAVRO_SOCKET_DIR", (existing / "a/b").string()}});
  options.umask_value = GetParam();
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  EXPECT_EQ(mode_of(existing / "a/b/tavro_roomwell/rpc.sock"), 0600u);
  for (const char* created : {"a", "a/b", "a/b/tavro_roomwell"}) {
    EXPECT_EQ(mode_of(existing / created), 0700u) << created;
  }
  EXPECT_EQ(mode_of(existing), 0755u) << "an existing directory was changed";
  struct stat st {};
  ASSERT_EQ(::lstat(daemon.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(serves_health(daemon.socket_path()));
}

INSTANTIATE_TEST_SUITE_P(Binary, SocketModes, ::testing::Values(0u, 022u, 0277u),
                         [](const auto& p) {
                           char name[16];
                           std::snprintf(name, sizeof name, "umask_%04o", p.param);
                           return std::string(name);
                         });

// ---------------------------------------------------------------------------------------------
// HOME missing. The log directory (and the profile directory) then fall back to the user
// database's home, outside the test's tree: the test runs only when that home has no tavro
// tree yet, and removes the one the daemon made.

TEST(HomeMissing, SocketDirDecides) {
  const passwd* entry = ::getpwuid(::getuid());
  const fs::path user_home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/tmp";
  const fs::path tree = user_home / "tavro";
  std::error_code ec;
  if (fs::exists(tree, ec)) GTEST_SKIP() << tree << " exists; not touching it";
  struct Cleanup {
    fs::path tree;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(tree, ignored);
    }
  } cleanup{tree};

  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    {
      // TAVRO_SOCKET_DIR set: HOME is not needed.
      TempDir dir;
      Daemon daemon(dir.path(), with_env({{"HOME", home}, {"TAVRO_SOCKET_DIR", (dir.path() / "s").string()}}));
      ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
      EXPECT_TRUE(serves_health(daemon.socket_path()));
    }
    if (home) continue;  // HOME="" with no TAVRO_SOCKET_DIR would put the socket below /tavro.
    {
      // Neither: a fatal stop after logging is set up and before any profile is loaded.
      TempDir dir;
      Daemon daemon(dir.path(), with_env({{"HOME", std::nullopt}}));
      const auto status = daemon.wait_exit();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 1);
      EXPECT_EQ(daemon.err_lines(), std::vector<std::string>{"HOME must be set: environment variable not found"});
      EXPECT_EQ(daemon.out().find("Loaded "), std::string::npos) << daemon.out();
      EXPECT_EQ(daemon.out().find("No profiles found"), std::string::npos) << daemon.out();
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(StdinClosed, ServesAndKeepsDescriptorZero) {
  TempDir dir;
  DaemonOptions options;
  options.close_stdin = true;
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  EXPECT_TRUE(serves_health(daemon.socket_path()));
  // Descriptor 0 is /dev/null, not the listening socket or a connection.
  const fs::path fd0 = "/proc/" + std::to_string(daemon.pid()) + "/fd/0";
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fd0, ec), "/dev/null") << ec.message();
}

// UBSan's vptr check cannot run in a process that has no free descriptor: its runtime reads the
// vtable's memory through a pipe it must first create (sanitizer_common's IsAccessibleMemoryRange),
// and when that fails it reports a valid object as having an "invalid vptr". Suppressions do not
// reach that report, so tests that starve a process of descriptors on purpose skip under UBSan
// (the daemon is built with this test's flags).
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss_abort();
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss();
bool built_with_ubsan() {
  return &__ubsan_handle_dynamic_type_cache_miss_abort != nullptr || &__ubsan_handle_dynamic_type_cache_miss != nullptr;
}

// With 64 descriptors the daemon runs out while clients hold connections open; it reports the
// accept failures, keeps going and serves again once the clients let go.
TEST(LowOpenFilesLimit, SurvivesExhaustion) {
  if (built_with_ubsan()) GTEST_SKIP() << "UBSan reports false vptr faults while no descriptor is free";
  TempDir dir;
  DaemonOptions options;
  options.open_files_limit = 64;
  options.cpus = 2;  // few I/O threads, so start-up itself fits in 64 descriptors
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path socket = daemon.socket_path();
  std::vector<RawConnection> held;
  for (int i = 0; i < 100; ++i) {
    held.emplace_back(socket);
    ASSERT_TRUE(held.back().connected()) << i;
  }
  EXPECT_TRUE(daemon.wait_stderr("[ERROR] Accept error: ")) << daemon.err();
  held.clear();
  EXPECT_TRUE(serves_health(socket));
  EXPECT_TRUE(daemon.running());
}

// ---------------------------------------------------------------------------------------------
// TAVRO_HOMESERVER_CONCURRENCY: a value outside 1 to 64 is named in one WARN line at start-up

TEST(HomeserverConcurrency, RefusedValueIsNamedOnceAtStartUp) {
  struct Case {
    std::optional<std::string> value;
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", false}, {"8", false}, {"64", false}, {"0", true},
      {"65", true},          {"-3", true}, {"abc", true}, {"", true},   {" 8", true},
      {"8.0", true},         {"+8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    TempDir dir;
    Daemon daemon(dir.path(), with_env({{"TAVRO_HOMESERVER_CONCURRENCY", c.value}}));
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    const auto warnings = lines_starting(daemon.err_lines(), "[WARN] Ignoring TAVRO_HOMESERVER_CONCURRENCY");
    if (c.refused) {
      EXPECT_EQ(warnings, std::vector<std::string>{"[WARN] Ignoring TAVRO_HOMESERVER_CONCURRENCY='" + *c.value +
                                                   "' (expected an integer from 1 to 64): using 8"});
    } else {
      EXPECT_TRUE(warnings.empty()) << daemon.err();
    }
  }
}

}  // namespace
}  // namespace roomwell::blackbox
