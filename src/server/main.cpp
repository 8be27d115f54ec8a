// tavro_roomwell_server: takes no arguments but --help and --version; see roomwell/server/run_service.hpp.
#include "roomwell/common/program_arguments.hpp"
#include "roomwell/server/router.hpp"
#include "roomwell/server/run_service.hpp"

namespace {

// The limits and defaults in this text are typed in by hand. A change to the bounds that
// run_service reports when it refuses TAVRO_HOMESERVER_CONCURRENCY, for example, has to be copied
// here too.
constexpr const char* kHelp =
    "Usage: tavro_roomwell_server [--help | --version]\n"
    "\n"
    "Serves JSON-RPC 2.0 for administering Matrix homeservers on a Unix socket, by default\n"
    "$HOME/tavro/var/sockets/tavro_roomwell/rpc.sock. It takes no other arguments: profiles are\n"
    "files in $HOME/tavro/cfg/matrix/. SIGTERM or SIGINT stops it: calls in flight are answered\n"
    "(10 s at most), homeserver sessions are logged out and the socket file is removed.\n"
    "A second instance with the same socket path refuses to start.\n"
    "\n"
    "Environment:\n"
    "  HOME                           base of the profiles, configuration, logs and socket\n"
    "  TAVRO_SOCKET_DIR               the socket goes to $TAVRO_SOCKET_DIR/tavro_roomwell/rpc.sock\n"
    "  TAVRO_LOG                      log filter, e.g. info or tavro_roomwell_server=debug\n"
    "  TAVRO_HTTP_TIMEOUT_SECS        time limit of one homeserver exchange (default 30)\n"
    "  TAVRO_HOMESERVER_CONCURRENCY   homeserver exchanges one call keeps in flight (1 to 64, default 8)\n"
    "  TAVRO_AUDIT_DIR                the audit trail's directory (default $HOME/tavro/var/audit)\n"
    "  http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY\n"
    "                                 proxies for the homeserver requests, as libcurl reads them\n"
    "\n"
    "Manual: man tavro_roomwell_server (the API: /usr/share/doc/tavro-roomwell/docs/api.md)\n";

}  // namespace

int main(int argc, char** argv) {
  const roomwell::ProgramText text{"tavro_roomwell_server", roomwell::server::kServiceVersion, kHelp};
  // Comes before run_process, so --help and --version start no threads and open no log or socket.
  // The test is for the presence of a status, not its value: a status of 0 also ends the program
  // here.
  if (auto status = roomwell::answer_program_arguments(argc, argv, text)) return *status;
  // Returns only after a failure, with a non-zero status. A stop that ends with status 0 leaves
  // through std::_Exit inside run_process, so destructors and atexit handlers do not run in that
  // case.
  return roomwell::server::run_process();
}
