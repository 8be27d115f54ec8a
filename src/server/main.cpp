// tavro_roomwell_server: takes no arguments; see roomwell/server/run_service.hpp.
#include "roomwell/server/run_service.hpp"

int main() { return roomwell::server::run_process(); }
