#pragma once
// The shared state of the running service, created once by run_service, and the per-call view of
// it that every method works on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "roomwell/common/turns.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/profile/profiles.hpp"

namespace roomwell::audit {
class Trail;
}

namespace roomwell::rpc {

// The service's current profile table. Reloading installs a new version; calls keep the one they
// started with (ProfileView).
class ProfileStore {
 public:
  explicit ProfileStore(profile::ProfileTable table) : current_(std::move(table), 1) {}

  profile::ProfileView current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  // Installs `table` as the next version and returns its view.
  profile::ProfileView replace(profile::ProfileTable table) {
    std::lock_guard lock(mutex_);
    current_ = profile::ProfileView(std::move(table), current_.generation() + 1);
    return current_;
  }
  // Held by a reload from reading the directory to installing the table, so that two reloads
  // cannot interleave their comparisons.
  std::mutex& reload_mutex() { return reload_; }

 private:
  mutable std::mutex mutex_;
  profile::ProfileView current_;
  std::mutex reload_;
};

// Built once by run_service and shared (shared_ptr) by the router and every call. The handler
// hands each method a copy made by pinned(): the same client cache, pool and store, with the
// profile table as it was when the call started, which the copy keeps alive. So a method may hold
// `profiles.find(...)` or `profiles.at(...)` across a suspension even while a reload runs.
struct ServiceState {
  ServiceState(profile::ProfileTable p, std::shared_ptr<matrix::CurlDriver> driver,
               boost::asio::any_io_executor blocking_executor)
      : shared_(std::make_shared<Shared>(std::move(p), std::move(driver))),
        profiles(shared_->store.current()),
        clients(shared_->clients),
        blocking(std::move(blocking_executor)),
        creations(shared_->creations) {}
  ServiceState(const ServiceState&) = default;
  ServiceState& operator=(const ServiceState&) = delete;

  // A copy of this state for one call, with the current profile table.
  ServiceState pinned() const {
    ServiceState call(*this);
    call.profiles = shared_->store.current();
    return call;
  }
  ProfileStore& profile_store() const { return shared_->store; }

 private:
  struct Shared {
    Shared(profile::ProfileTable p, std::shared_ptr<matrix::CurlDriver> driver)
        : store(std::move(p)), clients(std::move(driver)) {}
    ProfileStore store;
    matrix::ClientCache clients;
    KeyedTurns creations;
  };
  std::shared_ptr<Shared> shared_;

 public:
  // The table this state sees: for a call, the one current when it started (never changes
  // during the call); for the service's own state, the one loaded at start-up.
  profile::ProfileView profiles;
  matrix::ClientCache& clients;           // shared by every copy
  boost::asio::any_io_executor blocking;  // pool for blocking file work
  // Admin creations of one user id on one profile run one at a time: the second then finds the
  // account instead of changing its password. Shared by every copy.
  KeyedTurns& creations;
  // Where state-changing calls are recorded; set once by run_service before the first call and
  // copied into every call's state. Null (tests of the JSON-RPC layer alone) records nothing.
  std::shared_ptr<audit::Trail> audit;
};

// What a reload changed, each list sorted by name.
struct ProfileChanges {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> changed;
};

// Reads the profile directory again and installs the new table: added profiles appear, removed
// ones (and those that no longer load, after their WARN line) disappear, changed ones get a new
// client at their next call while calls in flight finish on the old one. Logs one INFO line with
// the names. Blocking file work: run it on the pool (run_blocking turns a throw into a value).
ProfileChanges reload_profiles(const ServiceState& state);

}  // namespace roomwell::rpc
