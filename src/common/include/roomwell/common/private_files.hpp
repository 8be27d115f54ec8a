#pragma once
// Files and directories only the owner may read: what the service and its front ends create
// (configuration, logs, sockets, tokens) holds secrets or says who may connect. Modes are set
// explicitly, so the file-creation mask neither widens nor narrows them; what exists already
// keeps the mode its owner gave it. Blocking.

#include <filesystem>

namespace roomwell {

// Creates `dir` and every missing parent, each directory created here with mode 0700. Returns 0
// or the errno of the failure (EEXIST when something other than a directory is in the way).
int create_private_directories(const std::filesystem::path& dir);

// open(2) of `path` with `flags` (O_CREAT implied, O_CLOEXEC added). A file created by this call
// gets mode 0600; an existing one is opened as it is. Returns the descriptor, or -1 with errno set.
int open_private_file(const std::filesystem::path& path, int flags);

}  // namespace roomwell
