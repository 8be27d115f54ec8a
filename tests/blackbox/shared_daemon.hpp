#pragma once
// One daemon shared by the tests of a suite: with no profile files (the implicit "local"
// profile), or with profiles on a scripted homeserver of the suite's own.

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "daemon.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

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

// Base of a suite whose tests share one scripted homeserver and one daemon. The suite's
// SetUpTestSuite calls begin(), scripts *hs_ and writes profiles below home(), then start().
// Each test begins with the daemon listening and no request recorded yet.
template <typename Base = ::testing::Test>
class HomeserverSuite : public Base {
 protected:
  static void begin() {
    hs_ = std::make_unique<fakes::FakeHomeserver>();
    dir_ = std::make_unique<TempDir>();
  }
  static std::filesystem::path home() { return dir_->path() / "home"; }
  static void start() {
    daemon_ = std::make_unique<Daemon>(dir_->path());
    listening_ = daemon_->wait_listening();
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    dir_.reset();
    hs_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(listening_) << daemon_->out() << daemon_->err();
    hs_->clear_requests();
  }

  static inline std::unique_ptr<fakes::FakeHomeserver> hs_;
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline bool listening_ = false;
};

}  // namespace roomwell::blackbox
