/*
 * Turns a log message into text that stays on one console line, and cuts a message that exceeds a
 * byte limit. The first function scans bytes and copies unchanged stretches in one piece,
 * appending one only when a replacement interrupts it or the text ends. The two functions share no
 * state and do not call each other.
 */
#include "console_text.hpp"

#include "roomwell/common/utf8.hpp"

namespace roomwell::logging::detail {

void append_console_text(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the pending run of unchanged bytes
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Everything else is copied as it is; only these bytes can begin a control character.
    if (c >= 0x20 && c != 0x7f && c != 0xc2 && c != 0xe2) continue;
    std::size_t width = 1;
    std::string_view replacement;
    if (c == '\t') {
      replacement = " ";
    } else if (c == '\r') {
      replacement = "[BR]";
      if (i + 1 < text.size() && text[i + 1] == '\n') width = 2;
    } else if (c == '\n' || c == 0x0b || c == 0x0c) {
      replacement = "[BR]";
    } else if (c < 0x20 || c == 0x7f) {
      replacement = " ";
    } else if (c == 0xc2) {
      // A C2 at the very end reads as 0, fails the range test and is copied unchanged.
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (next < 0x80 || next > 0x9f) continue;
      width = 2;
      replacement = next == 0x85 ? "[BR]" : " ";
    } else {  // 0xe2: U+2028 and U+2029 are E2 80 A8 and E2 80 A9
      if (i + 2 >= text.size() || static_cast<unsigned char>(text[i + 1]) != 0x80) continue;
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last != 0xa8 && last != 0xa9) continue;
      width = 3;
      replacement = "[BR]";
    }
    out.append(text.substr(run, i - run));
    out.append(replacement);
    // The loop's own ++i adds the last step: for CR LF at 4, i becomes 5, run 6, and scanning
    // resumes at 6.
    i += width - 1;
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string fit_message(std::string_view message, std::size_t limit) {
  static constexpr std::string_view kSuffix = " [truncated]";
  if (message.size() <= limit) return std::string(message);
  // The suffix takes 12 bytes, so a limit of 20 leaves 8; the test keeps the unsigned subtraction
  // from wrapping.
  const std::size_t room = limit > kSuffix.size() ? limit - kSuffix.size() : 0;
  std::string out(message.substr(0, utf8_prefix_length(message, room)));
  out.append(kSuffix);
  return out;
}

}  // namespace roomwell::logging::detail
