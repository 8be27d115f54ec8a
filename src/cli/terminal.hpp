#pragma once
// The terminal side: whether a stream is a terminal, its width, colour, and prompts on standard
// input (the terminal counts only when standard input is one).

#include <optional>
#include <string>

namespace roomwell::cli {

bool is_terminal(int fd);

// Columns a table may use on standard output: the terminal's width, else COLUMNS when it holds a
// positive number, else 0 (no limit: output for a pipe or a file is never shortened).
int output_width();

// Colour for `fd`: only on a terminal, only when NO_COLOR is unset and TERM is not "dumb".
bool colour_for(int fd);

// One line from standard input without its line ending; nullopt at end of input before any
// byte. At most `limit` bytes are kept; `too_long` tells when more came.
std::optional<std::string> read_stdin_line(std::size_t limit, bool* too_long = nullptr);

// All of standard input, without one final line break (`echo text |` and here-documents end with
// one that is not part of the text); nullopt when it holds more than `limit` bytes.
std::optional<std::string> read_stdin_text(std::size_t limit);

// Writes `prompt` to standard error and reads one line from the terminal on standard input with
// echo switched off (restored on return and on a terminating signal). nullopt at end of input.
std::optional<std::string> prompt_secret(const std::string& prompt);

// Writes `question` + " [y/N] " to standard error and reads an answer: true only for y or yes.
bool confirm(const std::string& question);

}  // namespace roomwell::cli
