/*
 * Starts the binary named by ROOMWELL_CLI_BINARY and collects its output and status, either with
 * pipes through blackbox::run_process or on a pseudo-terminal. For the terminal one loop matches
 * the growing screen text against the scripted steps, types their answers and then waits for more
 * output, until the child's side closes or the deadline passes. The child is reaped after the
 * loop, and its wait status becomes one int.
 */
#include "cli_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process.hpp"

#ifndef ROOMWELL_CLI_BINARY
#error "ROOMWELL_CLI_BINARY must name the binary under test"
#endif

namespace roomwell::clitest {

namespace {

// The char* arrays point into the string vectors, so each vector is filled completely before its
// pointers are taken. The null at the end is where execve stops.
struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;

  Argv(const std::vector<std::string>& args, const Env& env) {
    storage.push_back(ROOMWELL_CLI_BINARY);
    storage.insert(storage.end(), args.begin(), args.end());
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

int wait_status(pid_t pid, bool killed) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Outside the range of negated signal numbers, so a kill at the deadline differs from a child
  // that died of SIGKILL by other means (-9).
  if (killed) return -1000;
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
  return -1;
}

int ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without limit.
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

}  // namespace

CliRun run_cli(const std::vector<std::string>& args, const Env& env, const std::string& input,
               std::chrono::seconds limit) {
  std::vector<std::string> argv = {ROOMWELL_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  const blackbox::ProcessRun run = blackbox::run_process(argv, env_text, input, limit);
  return CliRun{run.status, run.out, run.err};
}

PtyRun run_in_pty(const std::vector<std::string>& args, const Env& env, const std::vector<PtyStep>& steps,
                  unsigned short columns, std::chrono::seconds limit) {
  PtyRun run;
  Argv a(args, env);
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = columns;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) {
    ::execve(a.argv[0], a.argv.data(), a.envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t step = 0;
  // Moves past each match, so text that satisfied one step cannot satisfy the next: two equal
  // prompts have to appear twice.
  std::size_t searched_from = 0;
  bool killed = false;
  for (;;) {
    while (step < steps.size()) {
      const auto at = run.screen.find(steps[step].expect, searched_from);
      if (at == std::string::npos) break;
      searched_from = at + steps[step].expect.size();
      (void)!::write(master, steps[step].send.data(), steps[step].send.size());
      ++step;
    }
    const int left = ms_left(deadline);
    if (left == 0) {
      killed = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, left) < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll leaves revents at 0; the next round measures the time
    // again.
    if (fd.revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.screen.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: the child's side is closed
    }
  }
  ::close(master);
  run.all_steps = step == steps.size();
  run.status = wait_status(pid, killed);
  return run;
}

}  // namespace roomwell::clitest
