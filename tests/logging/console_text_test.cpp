/*
 * Checks the two steps that make a message fit for one log line. append_console_text turns line
 * breaks into [BR], with CR LF as a single break, and other control characters into a space,
 * including the C1 controls and separators encoded as UTF-8. fit_message shortens a text to a byte
 * limit, ends it with a marker, and does not split a character. Both tests run a table of inputs
 * and print the case name on failure.
 */
#include "console_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roomwell/common/utf8.hpp"
#include "roomwell/logwriter/logger.hpp"

namespace roomwell::logging::detail {
namespace {

std::string console(std::string_view text) {
  std::string out;
  append_console_text(out, text);
  return out;
}

TEST(ConsoleText, NoLineBreakOrControlCharacterSurvives) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split after a hex escape, as in "\x7f" "c", because the escape would
  // otherwise swallow following hex digits. The nul case passes its length, 5, since a plain
  // literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"plain", "Loaded profile: ops", "Loaded profile: ops"},
      {"empty", "", ""},
      {"lf", "a\n[ERROR] forged", "a[BR][ERROR] forged"},
      {"crlf_is_one_break", "a\r\nb", "a[BR]b"},
      {"lone_cr", "a\rb", "a[BR]b"},
      {"lf_cr_are_two", "a\n\rb", "a[BR][BR]b"},
      {"trailing_break", "a\n", "a[BR]"},
      {"tab", "a\tb", "a b"},
      {"vertical_tab_and_form_feed", "a\vb\fc", "a[BR]b[BR]c"},
      {"escape_sequence", "a\x1b[2Jb", "a [2Jb"},
      {"nul_and_del", std::string("a\0b\x7f" "c", 5), "a b c"},
      {"next_line", "a\xC2\x85" "b", "a[BR]b"},
      {"other_c1", "a\xC2\x9B" "31mb", "a 31mb"},
      {"line_and_paragraph_separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a[BR]b[BR]c"},
      // Printable characters that share a lead byte with the controls stay as they are.
      {"no_break_space_and_e_acute", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
      {"en_dash_and_euro", "\xE2\x80\x93\xE2\x82\xAC", "\xE2\x80\x93\xE2\x82\xAC"},
      {"cut_sequences_at_the_end", "a\xC2", "a\xC2"},
      {"cut_separator_at_the_end", "a\xE2\x80", "a\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(console(c.in), c.out) << c.name;
}

TEST(ConsoleText, FitMessageCutsAtACharacterBoundary) {
  constexpr std::size_t kLimit = logwriter::Logger::kMaxMessageSize;
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The loop stops at exactly 3000 bytes, which is 1000 signs of three bytes.
  std::string euros;
  while (euros.size() < 3000) euros += euro;
  // The marker takes 12 bytes of the limit, so a text one byte too long loses 13 of its own. With
  // a leading "a" the cut falls at 1 + 2034 = 2035 bytes, as another sign would need 2038 and only
  // 2036 are free.
  const std::vector<Case> cases = {
      {"fits", std::string(kLimit, 'a'), std::string(kLimit, 'a')},
      {"one_over", std::string(kLimit + 1, 'a'), std::string(kLimit - 12, 'a') + " [truncated]"},
      // 2036 bytes of room: 678 euro signs (2034 bytes); the 679th would be split.
      {"multibyte", euros, euros.substr(0, 2034) + " [truncated]"},
      {"boundary_after_ascii", "a" + euros, "a" + euros.substr(0, 2034) + " [truncated]"},
      {"invalid_bytes_are_units", std::string(kLimit + 5, '\xFF'), std::string(kLimit - 12, '\xFF') + " [truncated]"},
  };
  for (const auto& c : cases) {
    const std::string got = fit_message(c.in, kLimit);
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_LE(got.size(), kLimit) << c.name;
    // Input that was invalid before the cut cannot be required to come out valid.
    if (valid_utf8(c.in)) {
      EXPECT_TRUE(valid_utf8(got)) << c.name;
    }
  }
}

}  // namespace
}  // namespace roomwell::logging::detail
