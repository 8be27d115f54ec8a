#pragma once
// tavro-roomwell-console: a loopback web console in front of the service's Unix socket.

namespace roomwell::console {

// The process: reads the configuration (ui_port, server_socket_path), makes the access token,
// listens on 127.0.0.1 and ::1 at ui_port and serves until killed. Returns the exit status
// (1 with an "Error: " line on standard error when it cannot start).
int run_console_process();

}  // namespace roomwell::console
