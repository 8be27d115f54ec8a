#pragma once
// One daemon shared by the tests of a suite: no profile files (the implicit "local" profile).

#include <memory>

#include <gtest/gtest.h>

#include "daemon.hpp"

namespace roomwell::blackbox {

class SharedDaemon {
 public:
  static void start(DaemonOptions options = {}) {
    dir_ = std::make_unique<TempDir>();
    daemon_ = std::make_unique<Daemon>(dir_->path(), std::move(options));
    listening_ = daemon_->wait_listening();
  }
  static void stop() {
    daemon_.reset();
    dir_.reset();
  }
  // Fails the current test when the daemon did not come up.
  static Daemon* get() {
    EXPECT_TRUE(listening_) << "daemon did not start; stdout:\n"
                            << (daemon_ ? daemon_->out() : "") << "\nstderr:\n"
                            << (daemon_ ? daemon_->err() : "");
    return listening_ ? daemon_.get() : nullptr;
  }

 private:
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline bool listening_ = false;
};

}  // namespace roomwell::blackbox
