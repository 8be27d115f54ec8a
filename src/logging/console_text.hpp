#pragma once
// The message as the console shows it: always one line.

#include <string>
#include <string_view>

namespace roomwell::logging::detail {

// Appends `text` with the file line's replacements: CR LF, a lone CR and a lone LF become "[BR]",
// a tab one blank. The other line breaks (VT, FF, NEL, U+2028, U+2029) become "[BR]" too, and
// every other control character (C0, DEL, C1) one blank, so that a message can neither start a
// console line of its own nor steer the terminal.
void append_console_text(std::string& out, std::string_view text);

// `message` cut at a character boundary so that it and " [truncated]" fit in `limit` bytes, with
// that suffix; unchanged when it fits already.
std::string fit_message(std::string_view message, std::size_t limit);

}  // namespace roomwell::logging::detail
