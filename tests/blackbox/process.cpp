/*
 * Starts child programs for the tests in two ways. One runs a program to its end, feeding its
 * input and collecting both output streams through pipes under a time limit; the other starts it
 * with its output going to files and hands back the pid at once, leaving the waiting to the
 * caller. Both build the argument and environment arrays before fork, and both use execve, so the
 * program is given by path without a PATH search and sees just the environment passed in.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace roomwell::blackbox {

namespace {

void close_pair(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

// A program may end without reading its input (a refusal), even before it is written: the write
// then fails with EPIPE, and the SIGPIPE it raises is held back and taken here instead of killing
// the test. Only this thread's mask changes, and only for this write.
void write_input(int fd, const std::string& input) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  // errno is read right after the write, before another call can change it.
  const bool refused = ::write(fd, input.data(), input.size()) < 0 && errno == EPIPE;
  if (refused) {
    const timespec now{0, 0};
    // The zero timeout makes this a poll: it takes the pending SIGPIPE or returns at once. The
    // signal must be gone before the old mask is restored, or it would be delivered then.
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

// The status is the exit code, the negated signal number (-11 for SIGSEGV on Linux), or -1000 when
// the limit ran out. A program that cannot be executed gives 127. With an empty argv, or when a
// pipe or the fork fails, the run comes back with its initial values.
ProcessRun run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input, std::chrono::milliseconds limit) {
  ProcessRun run;
  if (argv.empty()) return run;
  // execve wants mutable char pointers, so the texts are copied; the copies must not change once
  // the pointers are taken.
  std::vector<std::string> arg_text = argv, env_text = env;
  std::vector<char*> args, envp;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's original pipe ends, while the dup2 copies on 0 to 2 stay open.
  // Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    close_pair(in_pipe);
    return run;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_pair(in_pipe);
    close_pair(out_pipe);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
  }
  // The inputs of the tests are small (a password, a message): they fit the pipe's buffer.
  if (!input.empty()) write_input(in_pipe[1], input);
  ::close(in_pipe[1]);

  // Fixed once, so a program that keeps printing cannot extend its time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  bool killed = false;
  // Runs until both streams reach their end, which can only happen because the parent has closed
  // its copies of the write ends. A descendant that keeps an output open also keeps this loop
  // going, up to the limit.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid addresses the whole process group the child made for itself, so its own
      // children are killed too.
      killed = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream stays in the array without
        // waking it again.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Tested first, since the wait status would otherwise report the SIGKILL as -9 and hide that the
  // time ran out.
  if (killed) {
    run.status = -1000;
  } else if (WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    run.status = -WTERMSIG(wstatus);
  }
  return run;
}

// Returns as soon as the fork succeeds, and the caller has to reap the pid. Later failures show
// only in the exit status: 126 when the setup fails, 127 when the program cannot be executed.
pid_t spawn_to_files(const SpawnSpec& spec) {
  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed.
  std::vector<std::string> arg_text = spec.argv, env_text = spec.env;
  std::vector<char*> args, envp;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_text = spec.out.string(), err_text = spec.err.string(), cwd_text = spec.cwd.string();
  rlimit limit{};
  if (spec.open_files_limit) limit.rlim_cur = limit.rlim_max = *spec.open_files_limit;

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before the chdir, so relative output paths refer to the test's directory, whereas a
    // relative program path is resolved in the new one.
    const int out_fd = ::open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Nothing else of the test process may leak into the child.
    if (::close_range(3, ~0U, 0) != 0) {
      // Fallback for kernels without close_range.
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    }
    // Done after the dup2 calls, so the program starts with no descriptor 0 and the first file it
    // opens gets that number.
    if (spec.close_stdin) ::close(0);
    if (::chdir(cwd_text.c_str()) != 0) ::_exit(126);
    if (spec.umask_value) ::umask(static_cast<mode_t>(*spec.umask_value));
    if (spec.open_files_limit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    if (spec.cpus && ::sched_setaffinity(0, sizeof *spec.cpus, &*spec.cpus) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace roomwell::blackbox
