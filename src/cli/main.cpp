/*
 * Hands the command line to cli::run and exits with its result.
 */
#include "roomwell/cli/app.hpp"

int main(int argc, char** argv) { return roomwell::cli::run(argc, argv); }
