// tavro-roomwell-console: takes no arguments but --help and --version; see roomwell/console/console.hpp.
#include "roomwell/common/program_arguments.hpp"
#include "roomwell/console/console.hpp"

namespace {

// Repeats facts set elsewhere, such as the token file's place and mode and the name of the port
// setting; a change there has to be made here too.
constexpr const char* kHelp =
    "Usage: tavro-roomwell-console [--help | --version]\n"
    "\n"
    "Serves the web console for tavro_roomwell_server on http://127.0.0.1:PORT/ and [::1]:PORT\n"
    "(PORT is ui_port of $HOME/tavro/cfg/tavro_roomwell.toml, default 3790), passing its calls to\n"
    "the service's socket (server_socket_path there). It prints the address with a one-time\n"
    "access token and writes the token to $HOME/tavro/var/console/token (mode 0600).\n"
    "\n"
    "Environment:\n"
    "  HOME              base of the configuration file and the token file\n"
    "  TAVRO_SOCKET_DIR  the service's socket directory, for the default server_socket_path\n"
    "  TAVRO_LOG         log filter, e.g. info or debug\n"
    "\n"
    "Manual: man tavro-roomwell-console\n";

}  // namespace

// A returned status means the arguments have been dealt with, as for --help, and becomes the exit
// code before any configuration is read or port opened. Without one, the console runs and its
// result is the exit code.
int main(int argc, char** argv) {
  const roomwell::ProgramText text{"tavro-roomwell-console", ROOMWELL_VERSION, kHelp};
  if (auto status = roomwell::answer_program_arguments(argc, argv, text)) return *status;
  return roomwell::console::run_console_process();
}
