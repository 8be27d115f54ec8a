#pragma once
// The service's own small configuration file, read and written only on request.
// All functions here do blocking file work: run them on the blocking pool.

#include <cstdint>
#include <string>

#include "roomwell/common/service_error.hpp"

namespace roomwell::profile {

struct RoomwellConfig {
  std::uint16_t ui_port = 3790;
  std::string server_socket_path;
};

// Port 3790 and the text form of socket_path() (empty text if HOME cannot be resolved).
RoomwellConfig default_config();

// The default record for a missing file; Io for an unreadable file; Config for invalid TOML.
SResult<RoomwellConfig> load_config();

// Writes the two-line file atomically (temporary file, fsync, rename); on failure the old file is
// left as it was and no temporary file remains.
SResult<void> save_config(const RoomwellConfig& config);

// The exact text save_config writes.
std::string config_to_toml(const RoomwellConfig& config);

}  // namespace roomwell::profile
