// tavro-roomwell-console: takes no arguments; see roomwell/console/console.hpp.
#include "roomwell/console/console.hpp"

int main() { return roomwell::console::run_console_process(); }
