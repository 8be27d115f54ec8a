#pragma once
// Test support: runs a program to its end with pipes on its three standard streams, as a script
// would, and collects what it prints.

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace roomwell::blackbox {

struct ProcessRun {
  int status = -1;  // exit status, -signal, -1000 when it had to be killed at the limit, -1 not started
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with exactly `env` ("NAME=value") in a process group of its own,
// `input` on standard input, which is then closed; reads both outputs until they close and kills
// the group when `limit` passes.
ProcessRun run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input, std::chrono::milliseconds limit);

// A program started in the background with its output in two files, as a service runs.
struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] a path
  std::vector<std::string> env;   // exactly these, "NAME=value"
  std::filesystem::path out;      // standard output, created or truncated (0600)
  std::filesystem::path err;      // standard error, likewise
  std::filesystem::path cwd;
  bool close_stdin = false;       // else standard input is /dev/null
  std::optional<unsigned> umask_value;
  std::optional<unsigned long> open_files_limit;  // RLIMIT_NOFILE, soft and hard
  std::optional<cpu_set_t> cpus;                   // the affinity mask
};

// Forks and execs `spec` with no other descriptor of the test process open; the child's pid.
// Throws when fork fails.
pid_t spawn_to_files(const SpawnSpec& spec);

}  // namespace roomwell::blackbox
