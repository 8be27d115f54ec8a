/*
 * Runs the server binary as a child process and lets a test watch it from outside. The child
 * writes straight into out.txt and err.txt below the root, and each query or wait reads the file
 * again from its start, so no reader thread or pipe is needed. The exit status is collected once,
 * by running() or kill(), and kept in status_; from then on the pid is neither signalled nor
 * waited for. A TempDir must outlive the Daemon using it, so declare it first. Call
 * wait_listening() before socket_path(), which reads the address from the captured output.
 */
#include "daemon.hpp"

#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ROOMWELL_SERVER_BINARY
#error "ROOMWELL_SERVER_BINARY must name the daemon under test"
#endif

namespace roomwell::blackbox {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  char pattern[] = "/tmp/rwbb.XXXXXX";
  // mkdtemp writes the final name over the X characters, so pattern has to be a writable array and
  // holds the real path afterwards.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error-code overloads are used throughout because an exception leaving a destructor would
  // end the test process.
  std::error_code ec;
  // Tests may leave read-only directories behind; make everything removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the iterator's next step, which is what descends into the directory.
    // Links are skipped because chmod follows them and could change a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A final newline adds no empty line, but empty lines inside the text are kept: "a\n\nb\n" gives
// "a", "", "b". An unfinished last line is returned as well.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

void write_profile(const fs::path& home, const std::string& name, const std::string& text) {
  write_file(home / "tavro/cfg/matrix" / (name + ".toml"), text);
}

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port at bind; getsockname then reads its choice back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The paths are built from root_, since the parameter has been moved from; this works because
// root_ is declared before them.
Daemon::Daemon(fs::path root, DaemonOptions options)
    : root_(std::move(root)), out_path_(root_ / "out.txt"), err_path_(root_ / "err.txt") {
  home_ = root_ / "home";
  fs::create_directories(home_);
  cwd_ = options.cwd.value_or(root_);
  fs::create_directories(cwd_);

  std::map<std::string, std::optional<std::string>> env = {{"HOME", home_.string()},
                                                           {"PATH", "/usr/bin:/bin"}};
  // An entry replaces the default of the same name, so {"HOME", nullopt} removes HOME altogether.
  // home_ does not follow such a change: home() and log_files() still mean <root>/home.
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }

  SpawnSpec spec;
  spec.argv = {ROOMWELL_SERVER_BINARY};
  spec.env = std::move(env_text);
  spec.out = out_path_;
  spec.err = err_path_;
  spec.cwd = cwd_;
  spec.close_stdin = options.close_stdin;
  spec.umask_value = options.umask_value;
  spec.open_files_limit = options.open_files_limit;
  if (options.cpus) {
    cpu_set_t allowed, cpus;
    CPU_ZERO(&allowed);
    CPU_ZERO(&cpus);
    // Picks from the processors this process may use: with 2, 3 and 6 allowed and two wanted, the
    // mask becomes 2 and 3. If none can be picked, the affinity is left as it is.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      int taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < *options.cpus; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &cpus);
          ++taken;
        }
      }
      if (taken > 0) spec.cpus = cpus;
    }
  }
  pid_ = spawn_to_files(spec);
}

Daemon::~Daemon() { kill(); }

void Daemon::kill() {
  // Once the child has been reaped, the system may give its pid to another process, so it must not
  // be signalled again.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 is stored as 3 and death by SIGKILL as -9, so the sign tells the two apart.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool Daemon::running() {
  if (status_) return false;
  int status = 0;
  // With WNOHANG the call returns 0 while the child lives. Returning the pid means it has also
  // been reaped, so the status must be saved here.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return status_;
}

bool Daemon::wait_stdout(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (out().find(needle) != std::string::npos) return true;
    // The process may have written the text after the read above and then ended, so the file is
    // searched once more.
    if (!running()) return out().find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// The search covers everything written since the start: text that came before the call matches at
// once, and a repeat of it cannot be waited for.
bool Daemon::wait_stderr(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (err().find(needle) != std::string::npos) return true;
    if (!running()) return err().find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

bool Daemon::wait_listening(std::chrono::milliseconds limit) {
  // The whole line, so that socket_path() never sees half of it.
  if (!wait_stdout("Server listening on ", limit)) return false;
  // The limit starts anew here, so the whole call can take about twice as long as `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = out();
    const auto at = text.find("Server listening on ");
    if (text.find('\n', at) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::string Daemon::out() const { return read_file(out_path_); }
std::string Daemon::err() const { return read_file(err_path_); }
std::vector<std::string> Daemon::out_lines() const { return split_lines(out()); }
std::vector<std::string> Daemon::err_lines() const { return split_lines(err()); }

fs::path Daemon::socket_path() const {
  const std::string prefix = "[INFO] Server listening on ";
  for (const auto& line : out_lines()) {
    if (line.starts_with(prefix)) {
      fs::path path = line.substr(prefix.size());
      // A relative path in the line is relative to the daemon's working directory, not to that of
      // the test.
      return path.is_absolute() ? path : cwd_ / path;
    }
  }
  return {};
}

// Files are joined in directory order, which is unspecified, so do not rely on the order of lines
// from different files. A missing log directory gives an empty text.
std::string Daemon::log_files() const {
  std::string text;
  std::error_code ec;
  const fs::path logs = home_ / "tavro/var/logs";
  for (auto it = fs::recursive_directory_iterator(logs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) text += read_file(it->path());
  }
  return text;
}

std::string Daemon::all_output() const { return out() + err() + log_files(); }

}  // namespace roomwell::blackbox
