#pragma once
// The tavro-roomwell command line: parses `argv`, talks to the service over its Unix socket and
// writes to standard output and error. Reads the environment (HOME, TAVRO_SOCKET_DIR, NO_COLOR,
// COLUMNS, TERM) and, for prompts, standard input.

namespace roomwell::cli {

// Exit statuses that scripts can branch on.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // the service answered with an error, or the action was refused
inline constexpr int kExitUsage = 2;        // the command line (or its input) is wrong
inline constexpr int kExitUnreachable = 3;  // no usable answer from the service's socket
inline constexpr int kExitNoAnswer = 4;     // the call was sent and not answered in time; it may still complete

// Runs one command; never throws. Returns the exit status.
int run(int argc, char** argv);

}  // namespace roomwell::cli
