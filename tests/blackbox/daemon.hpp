#pragma once
// Starts the real tavro_roomwell_server binary in a private temporary tree, with its standard
// output and error captured in files, and kills it (SIGKILL) when the Daemon object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace roomwell::blackbox {

// A fresh directory below /tmp (short, so that socket paths have room), removed with everything
// below it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct DaemonOptions {
  // Environment of the daemon; nothing of the test's environment is passed on. HOME defaults to
  // <root>/home; a value of nullopt leaves the variable unset.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;  // default: <root>
  bool close_stdin = false;
  std::optional<unsigned long> open_files_limit;  // soft = hard
  std::optional<unsigned> umask_value;
  std::optional<int> cpus;  // restrict the affinity mask to this many processors
};

class Daemon {
 public:
  // Starts the binary; `root` holds home/, out.txt and err.txt.
  Daemon(std::filesystem::path root, DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits (bounded) for "Server listening on " on standard output; false if the process ended
  // first or the line did not come.
  bool wait_listening(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits (bounded) until `needle` appears in standard output (or error).
  bool wait_stdout(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits (bounded) for the process to end; its exit status, or -signal, or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();

  std::string out() const;
  std::string err() const;
  // Every line of standard output and error.
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;

  // The path from the "Server listening on " line, made absolute against the daemon's cwd.
  std::filesystem::path socket_path() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return root_; }
  pid_t pid() const { return pid_; }
  // Text of everything the daemon wrote to standard output and error, and of every file below
  // home/tavro/var/logs.
  std::string all_output() const;
  std::string log_files() const;

  void kill();

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path cwd_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
std::vector<std::string> split_lines(const std::string& text);
// Lines of `lines` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix);

// Writes <home>/tavro/cfg/matrix/<name>.toml.
void write_profile(const std::filesystem::path& home, const std::string& name, const std::string& text);

// A loopback TCP port with nothing listening on it (bound once, then closed).
int closed_loopback_port();

}  // namespace roomwell::blackbox
