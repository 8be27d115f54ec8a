#pragma once
// The command line of the two programs that take no options of their own (the service and the
// console): --help and --version answer and end the process; anything else is a usage error.

#include <optional>
#include <string_view>

namespace roomwell {

inline constexpr int kExitUsageError = 2;

struct ProgramText {
  std::string_view name;     // as typed, e.g. "tavro_roomwell_server"
  std::string_view version;  // e.g. "0.1.0"
  std::string_view help;     // the whole --help text, ending with a newline
};

// nullopt with no argument: the program runs. Otherwise the exit status after answering on
// standard output (--help, -h, --version: 0) or standard error (anything else: 2, with a
// pointer to --help). Writes nothing else, and touches no file.
std::optional<int> answer_program_arguments(int argc, char** argv, const ProgramText& text);

}  // namespace roomwell
