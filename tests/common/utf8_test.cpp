/*
 * Checks how UTF-8 text is validated, repaired, decoded and cut to a length. The first table runs
 * the same bytes through the fault finder, the yes-or-no check and the lossy form. The other two
 * tests cover decoding at a position and shortening to a byte limit without cutting a character.
 * They share the rule that a malformed sequence must not swallow the valid bytes after it.
 */
#include "roomwell/common/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace roomwell {
namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string kR = "\xEF\xBF\xBD";

// One table drives the validator, the fault description and the lossy form, so the three can
// never disagree about where a sequence ends.
struct Case {
  const char* name;
  std::string in;
  std::string fault;  // empty: valid
  // One replacement character stands for each faulty sequence, not for each byte: E2 82 before "x"
  // gives one, since the two bytes are a correct start cut short.
  std::string lossy;
};

// A fault ends before the first byte that cannot continue the sequence. After E0 the byte 80 is
// not allowed, so E0 80 AF is three faults of one byte each. Input that simply stops is called
// incomplete, not invalid. The literal "a\x80" "b" is split because b would otherwise be read as
// another hex digit.
std::vector<Case> cases() {
  return {
      {"ascii", "/home/ops", "", "/home/ops"},
      {"empty", "", "", ""},
      {"multibyte_kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest_code_point", "\xF4\x8F\xBF\xBF", "", "\xF4\x8F\xBF\xBF"},
      {"lone_continuation", "a\x80" "b", "invalid utf-8 sequence of 1 bytes from index 1", "a" + kR + "b"},
      {"invalid_lead", "\xFF\xC0\xC1", "invalid utf-8 sequence of 1 bytes from index 0", kR + kR + kR},
      {"truncated_three_byte", "\xE2\x82" "x", "invalid utf-8 sequence of 2 bytes from index 0", kR + "x"},
      {"truncated_at_end", "x\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1", "x" + kR},
      {"overlong_two_byte", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", kR + kR},
      {"overlong_three_byte", "\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0", kR + kR + kR},
      {"surrogate", "ok\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2", "ok" + kR + kR + kR},
      {"above_max", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", kR + kR + kR + kR},
      {"bad_third_byte", "\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0", kR + "A"},
      {"bad_fourth_byte", "\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0", kR + "A"},
  };
}

TEST(Utf8Test, ValidatorFaultAndLossyFormAgree) {
  for (const auto& c : cases()) {
    const auto fault = find_invalid_utf8(c.in);
    // Valid input gives no fault, which is compared as the empty text used in the table.
    EXPECT_EQ(fault ? fault->description() : "", c.fault) << c.name;
    EXPECT_EQ(valid_utf8(c.in), c.fault.empty()) << c.name;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.name;
  }
}

TEST(Utf8Test, DecodeGivesCodePoints) {
  struct DecodeCase {
    std::string in;
    char32_t code_point;
    std::size_t length;
  };
  // One row for each sequence length from 1 to 4. For C2 85 the low five bits of the first byte
  // (2) and the low six of the second (5) give 2 * 64 + 5 = 0x85.
  const std::vector<DecodeCase> table = {
      {"A", U'A', 1},
      {"\xC2\x85", U'\u0085', 2},
      {"\xE2\x80\xA8", U'\u2028', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
  };
  for (const auto& c : table) {
    const Utf8Sequence seq = decode_utf8(c.in, 0);
    EXPECT_TRUE(seq.valid) << c.in;
    EXPECT_EQ(seq.code_point, c.code_point) << c.in;
    EXPECT_EQ(seq.length, c.length) << c.in;
  }
}

TEST(Utf8Test, PrefixLengthNeverSplitsASequence) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct PrefixCase {
    std::string in;
    // A limit in bytes, not characters. With two euro signs and a limit of 5, the first ends at 3
    // and the second would end at 6, so the answer is 3.
    std::size_t max;
    std::size_t expected;
  };
  const std::vector<PrefixCase> table = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abc", 0, 0},
      {"a" + euro, 3, 1},   // the euro sign would need bytes 1..3
      {"a" + euro, 4, 4},
      {euro + euro, 5, 3},
      {"a\xFF\xFF" "b", 2, 2},  // invalid bytes are single units
      {"a\xE2\x82", 2, 2},      // a truncated sequence is invalid bytes, each a unit
  };
  for (const auto& c : table) {
    EXPECT_EQ(utf8_prefix_length(c.in, c.max), c.expected) << c.in << " max " << c.max;
  }
}

}  // namespace
}  // namespace roomwell
