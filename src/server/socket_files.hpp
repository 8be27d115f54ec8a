#pragma once
// File-system steps around the socket. Blocking: run them on the blocking pool.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace roomwell::server {

enum class SocketPathState {
  Free,      // nothing was there, or a stale socket or another kind of file was removed
  Occupied,  // something accepts connections there: another instance; nothing was touched
};

// Makes `path` free for bind. Something that accepts a connection there (or whose backlog is
// full) is left alone; a socket that refuses connections (left by a process that was killed) or
// any other kind of file is unlinked, ignoring every failure (a directory stays; bind then fails).
SocketPathState clear_socket_path(const std::filesystem::path& path);

// Which file a bound socket is, so that the way out removes only its own.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<FileIdentity> identify(const std::filesystem::path& path);

// Unlinks `path` when it is still the socket `bound` (same device and inode); a file another
// process has put there since is left alone.
void remove_own_socket(const std::filesystem::path& path, const FileIdentity& bound);

}  // namespace roomwell::server
