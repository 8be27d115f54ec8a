#pragma once
// The shared state of the running service, created once by run_service.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "roomwell/common/turns.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/profile/profiles.hpp"

namespace roomwell::audit {
class Trail;
}

namespace roomwell::rpc {

struct ServiceState {
  ServiceState(profile::ProfileTable p, std::shared_ptr<matrix::CurlDriver> driver,
               boost::asio::any_io_executor blocking_executor)
      : profiles(std::move(p)), clients(std::move(driver)), blocking(std::move(blocking_executor)) {}

  const profile::ProfileTable profiles;  // never changes after start-up
  matrix::ClientCache clients;           // the only mutable shared data
  boost::asio::any_io_executor blocking; // pool for blocking file work
  // Where state-changing calls are recorded; set once by run_service before the first call. Null
  // (tests of the JSON-RPC layer alone) records nothing.
  std::shared_ptr<audit::Trail> audit;
  // Admin creations of one user id on one profile run one at a time: the second then finds the
  // account instead of changing its password.
  KeyedTurns creations;
};

}  // namespace roomwell::rpc
