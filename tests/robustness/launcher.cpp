// Starts the daemon under test after preparing what a plain fork and exec cannot:
//   ROOMWELL_ROBUST_READONLY=dir[:dir...]  each directory bound onto itself read-only, in a mount
//                                          namespace of the daemon's own (gone when it ends)
//   ROOMWELL_ROBUST_STACK_KB=N             soft stack limit of N KiB (as `ulimit -s N`), which
//                                          also sizes the stacks of the threads the daemon starts
// Both variables are removed before the exec; everything else passes through unchanged, and the
// process id stays the same. Exit 125 when a preparation fails.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifndef ROOMWELL_SERVER_BINARY
#error "ROOMWELL_SERVER_BINARY must name the daemon"
#endif

extern char** environ;

namespace {

constexpr std::string_view kReadOnly = "ROOMWELL_ROBUST_READONLY=";
constexpr std::string_view kStack = "ROOMWELL_ROBUST_STACK_KB=";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "robust_launcher: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(125);
}

void bind_read_only(const std::string& dir) {
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + dir);
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    fail("remount read-only " + dir);
  }
}

}  // namespace

int main() {
  std::vector<char*> env;
  std::string read_only;
  std::string stack_kb;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kReadOnly)) {
      read_only = entry.substr(kReadOnly.size());
    } else if (entry.starts_with(kStack)) {
      stack_kb = entry.substr(kStack.size());
    } else {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);

  if (!read_only.empty()) {
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    // Nothing done here may reach the namespace the tests run in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make mounts private");
    std::size_t start = 0;
    while (start <= read_only.size()) {
      const std::size_t end = std::min(read_only.find(':', start), read_only.size());
      if (end > start) bind_read_only(read_only.substr(start, end - start));
      start = end + 1;
    }
  }
  if (!stack_kb.empty()) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) fail("getrlimit");
    limit.rlim_cur = static_cast<rlim_t>(std::strtoul(stack_kb.c_str(), nullptr, 10)) * 1024;
    if (::setrlimit(RLIMIT_STACK, &limit) != 0) fail("setrlimit");
  }

  char binary[] = ROOMWELL_SERVER_BINARY;
  char* argv[] = {binary, nullptr};
  ::execve(binary, argv, env.data());
  fail("exec " + std::string(binary));
}
