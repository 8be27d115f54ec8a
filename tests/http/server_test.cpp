// The listener and the accept loop.
#include "roomwell/http/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "roomwell/logging/test_capture.hpp"
#include "test_support.hpp"

namespace roomwell::http::test {
namespace {

namespace asio = boost::asio;

struct TempDir {
  std::filesystem::path path = make_temp_dir();
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A path of exactly `length` bytes inside `dir`.
std::string path_of_length(const std::filesystem::path& dir, std::size_t length) {
  std::string path = dir.string() + "/";
  path.append(length - path.size(), 'p');
  return path;
}

TEST(ListenUnix, PathLengthLimit) {
  struct Case {
    const char* name;
    std::size_t length;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"longest_that_fits", 107, std::nullopt},
      {"one_too_long", 108, "path must be shorter than SUN_LEN"},
      {"far_too_long", 300, "path must be shorter than SUN_LEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    asio::io_context ioc;
    const std::string path = path_of_length(dir.path, c.length);
    ASSERT_EQ(path.size(), c.length);
    auto result = listen_unix(ioc, path);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_TRUE(std::filesystem::is_socket(path));
    }
  }
}

TEST(ListenUnix, SocketFileIsPrivateWhateverTheUmask) {
  TempDir dir;
  asio::io_context ioc;
  const mode_t old_mask = ::umask(0);
  auto result = listen_unix(ioc, dir.path / "s.sock");
  ::umask(old_mask);
  ASSERT_TRUE(result.ok()) << result.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "s.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ListenUnix, FailuresCarryTheSystemMessage) {
  TempDir dir;
  asio::io_context ioc;
  auto first = listen_unix(ioc, dir.path / "s.sock");
  ASSERT_TRUE(first.ok());
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {"address_in_use", dir.path / "s.sock", "Address already in use (os error 98)"},
      {"missing_directory", dir.path / "none" / "s.sock", "No such file or directory (os error 2)"},
      {"empty_path", "", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = listen_unix(ioc, c.path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(AcceptLoop, EverySocketOfTheServerIsCloseOnExec) {
  TestServer server;
  RawClient client(server.path());
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(parse_response(client.read_response()).status, 200);
  // The listener and the accepted connection are both in this process now.
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_GE(sockets, 3);  // listener, accepted connection, our client
}

TEST(AcceptLoop, EndsWithTheReasonWhenTheListenerFails) {
  TempDir dir;
  asio::io_context ioc;
  auto listener = listen_unix(ioc, dir.path / "s.sock");
  ASSERT_TRUE(listener.ok());
  std::optional<std::string> reason;
  asio::co_spawn(ioc, accept_loop(*listener, {&ioc}, make_test_handler(std::make_shared<HandlerLog>()), {}),
                 [&](std::exception_ptr, std::string text) { reason = std::move(text); });
  asio::post(ioc, [&] { listener->close(); });
  ioc.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, "Operation canceled (os error 125)");
}

// UBSan's vptr check cannot run in a process that has no free descriptor: its runtime reads the
// vtable's memory through a pipe it must first create (sanitizer_common's IsAccessibleMemoryRange),
// and when that fails it reports a valid object as having an "invalid vptr". Suppressions do not
// reach that report, so tests that starve a process of descriptors on purpose skip under UBSan.
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss_abort();
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss();
bool built_with_ubsan() {
  return &__ubsan_handle_dynamic_type_cache_miss_abort != nullptr || &__ubsan_handle_dynamic_type_cache_miss != nullptr;
}

// Out of descriptors, accept fails; the loop logs, pauses and serves the client once it can.
TEST(AcceptLoop, RunningOutOfDescriptorsIsTransient) {
  if (built_with_ubsan()) GTEST_SKIP() << "UBSan reports false vptr faults while no descriptor is free";
  logging::LogCapture capture;
  TestServer server;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The lowest free descriptor number: a limit there leaves none to allocate.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server.path().c_str(), sizeof address.sun_path - 1);
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const bool logged = wait_until([&] { return !capture.find("Accept error: ").empty(); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(logged);
  const auto errors = capture.find("Accept error: ");
  EXPECT_EQ(errors[0].message, "Accept error: Too many open files (os error 24)");
  EXPECT_EQ(errors[0].level, logging::Level::Error);

  const std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(parse_response(answer).status, 200);
}

}  // namespace
}  // namespace roomwell::http::test
