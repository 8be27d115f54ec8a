/*
 * Checks that write_all keeps writing until the whole buffer is out, and that on failure it
 * returns the errno as an error code along with the number of bytes that went through.
 */
#include "roomwell/common/write_all.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace roomwell {
namespace {

// Owns both ends of a pipe. A test that closes an end itself must set it to -1, or the destructor
// would close that number again, by then perhaps another open file.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

TEST(WriteAllTest, WritesABufferLargerThanThePipeWhileAReaderDrains) {
  Pipe p;
  const std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.fd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  std::size_t written = 0;
  const auto ec = write_all(p.fd[1], data, written);
  ::close(p.fd[1]);
  p.fd[1] = -1;
  // The reader loop ends when read() returns 0, which needs the write end closed; joining before
  // that would wait for ever.
  reader.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, AFailureReportsErrnoAndTheBytesAlreadyWritten) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.fd[1], F_SETFL, O_NONBLOCK), 0);
  const int capacity = ::fcntl(p.fd[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Nobody reads, so the first half fills the pipe and the next write fails with EAGAIN instead of
  // blocking.
  const std::string data(static_cast<std::size_t>(capacity) * 2, 'y');
  std::size_t written = 0;
  const auto ec = write_all(p.fd[1], data, written);
  EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
  EXPECT_EQ(written, static_cast<std::size_t>(capacity));
}

TEST(WriteAllTest, ClosedOrInvalidDescriptorsFail) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process before
  // EPIPE could be seen.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  ::close(p.fd[0]);
  p.fd[0] = -1;
  EXPECT_EQ(write_all(p.fd[1], "abc"), std::errc::broken_pipe);
  EXPECT_EQ(write_all(-1, "abc"), std::errc::bad_file_descriptor);
  EXPECT_FALSE(write_all(-1, "")) << "nothing to write is no failure";
}

}  // namespace
}  // namespace roomwell
