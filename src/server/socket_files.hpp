#pragma once
// File-system steps around the socket. Blocking: run them on the blocking pool.

#include <filesystem>

namespace roomwell::server {

// Creates `dir` and every missing parent. Each directory created here gets mode 0700 whatever the
// umask (the socket directory guards who may connect); existing directories are left as they are.
// Returns 0 or the errno of the failure (EEXIST when something other than a directory is in the way).
int create_private_directories(const std::filesystem::path& dir);

// Unlinks whatever is at `path`, ignoring every failure (a directory stays; bind then fails).
void remove_stale_socket(const std::filesystem::path& path);

}  // namespace roomwell::server
