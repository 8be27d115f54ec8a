#pragma once
// Runs the real tavro-roomwell binary as a user does: with pipes for scripts, or on a
// pseudo-terminal for prompts, colour and the terminal's width.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace roomwell::clitest {

struct CliRun {
  int status = -1;  // exit status, -signal, or -1000 when it had to be killed
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

// `args` after the program name; only `env` as environment; `input` on standard input, which
// is then closed.
CliRun run_cli(const std::vector<std::string>& args, const Env& env, const std::string& input = "",
               std::chrono::seconds limit = std::chrono::seconds(60));

// On a terminal: when the screen shows `expect` (after what the previous step matched), `send`
// is typed.
struct PtyStep {
  std::string expect;
  std::string send;
};

struct PtyRun {
  int status = -1;
  std::string screen;  // everything written to the terminal (standard output and error)
  bool all_steps = false;  // every `expect` was seen
};

PtyRun run_in_pty(const std::vector<std::string>& args, const Env& env, const std::vector<PtyStep>& steps,
                  unsigned short columns = 100, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace roomwell::clitest
