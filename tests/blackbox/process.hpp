#pragma once
// Test support: runs a program to its end with pipes on its three standard streams, as a script
// would, and collects what it prints.

#include <chrono>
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

}  // namespace roomwell::blackbox
