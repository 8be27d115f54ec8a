/*
 * Answers the command line before the program starts its work: no argument lets it run, a lone
 * known option prints and gives status 0, the rest prints a usage error.
 */
#include "roomwell/common/program_arguments.hpp"

#include <cstdio>
#include <string>

#include "roomwell/common/utf8.hpp"

namespace roomwell {

namespace {

int write_out(std::FILE* stream, const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  return status;
}

}  // namespace

std::optional<int> answer_program_arguments(int argc, char** argv, const ProgramText& text) {
  if (argc <= 1) return std::nullopt;
  const std::string first = argv[1];
  // The options count only when alone; with a second argument they fall through to the usage
  // error.
  if (argc == 2 && (first == "--help" || first == "-h")) return write_out(stdout, std::string(text.help), 0);
  if (argc == 2 && first == "--version") {
    return write_out(stdout, std::string(text.name) + " " + std::string(text.version) + "\n", 0);
  }
  // The argument is shown as text: it may hold bytes a terminal would act on.
  std::string shown;
  // Invalid UTF-8 becomes U+FFFD first, then control bytes become '?': ESC followed by "[2J" shows
  // as "?[2J".
  for (unsigned char c : lossy_utf8(first)) {
    if (c < 0x20 || c == 0x7f) {
      shown += '?';
    } else {
      shown += static_cast<char>(c);
    }
  }
  const std::string what = first.starts_with("-") ? "unknown option" : "unexpected argument";
  return write_out(stderr,
                   std::string(text.name) + ": " + what + " '" + shown + "'\nRun '" + std::string(text.name) +
                       " --help' for more information.\n",
                   kExitUsageError);
}

}  // namespace roomwell
