#pragma once
// A whole console setup for tests: scripted fake homeservers, the real service binary on a
// temporary HOME, and the real console binary in front of it.
//
//   profile "alpha": admin mode (admin_api = "synapse"), homeserver alpha
//   profile "beta":  no admin mode, homeserver beta, registration token

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../blackbox/daemon.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::console_test {

// The console binary with its standard output and error in files; SIGKILL on destruction.
class ConsoleProcess {
 public:
  ConsoleProcess(const std::filesystem::path& root, const std::filesystem::path& home,
                 std::map<std::string, std::string> env = {});
  ~ConsoleProcess();
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  // Waits (bounded) for the "Console: " line; false if the process ended first.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;

  // From the "Console: http://127.0.0.1:PORT/#token=TOKEN" line.
  unsigned short port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string link() const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  unsigned short port_ = 0;
  std::string token_;
};

// Writes <home>/tavro/cfg/tavro_roomwell.toml.
void write_config(const std::filesystem::path& home, unsigned ui_port, const std::filesystem::path& socket);

class World {
 public:
  World();
  ~World();

  bool ready() const { return ready_; }
  std::string failure() const;

  blackbox::Daemon& daemon() { return *daemon_; }
  ConsoleProcess& console() { return *console_; }
  fakes::FakeHomeserver& alpha() { return *alpha_; }
  fakes::FakeHomeserver& beta() { return *beta_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Users created through beta's registration, in order.
  std::vector<std::string> created_users() const;

 private:
  void script_alpha();
  void script_beta();

  blackbox::TempDir dir_;
  std::filesystem::path home_;
  std::unique_ptr<fakes::FakeHomeserver> alpha_;
  std::unique_ptr<fakes::FakeHomeserver> beta_;
  std::unique_ptr<blackbox::Daemon> daemon_;
  std::unique_ptr<ConsoleProcess> console_;
  bool ready_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> created_;
  bool alpha_deactivated_ = false;          // @carol:alpha.hs
  std::vector<std::string> alpha_created_;  // through alpha's admin API
};

}  // namespace roomwell::console_test
