/*
 * Decides whether a socket path may be taken over before bind, and removes the socket file on the
 * way out. Clearing the path probes it with a real connect, since a socket file outlives its
 * process. After bind, the caller records the file's device and inode, and hands them back for
 * removal.
 */
#include "socket_files.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace roomwell::server {

namespace {

// True when a listener accepts connections at `path`. Non-blocking, so a listener whose
// backlog is full (EAGAIN) counts as one instead of holding the start-up.
bool someone_listens(const std::filesystem::path& path) {
  sockaddr_un address{};
  const std::string& native = path.native();
  // The zeroed address keeps a terminating null after the name: with a 108-byte sun_path, 107
  // bytes is the longest path probed.
  if (native.empty() || native.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, native.data(), native.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

}  // namespace

SocketPathState clear_socket_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SocketPathState::Free;
  if (S_ISSOCK(st.st_mode) && someone_listens(path)) return SocketPathState::Occupied;
  (void)::unlink(path.c_str());
  return SocketPathState::Free;
}

std::optional<FileIdentity> identify(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

void remove_own_socket(const std::filesystem::path& path, const FileIdentity& bound) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // Both numbers are compared because an inode number is unique only within one device.
  if (!S_ISSOCK(st.st_mode) || st.st_dev != bound.device || st.st_ino != bound.inode) return;
  (void)::unlink(path.c_str());
}

}  // namespace roomwell::server
