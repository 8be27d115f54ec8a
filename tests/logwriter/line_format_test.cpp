/*
 * Checks the functions that build the text of a log line and the path of its file, by running
 * tables of inputs through them and comparing whole strings. append_line joins time, origin,
 * level, tags and message with tabs; split_source, root_prefix and append_path work in that order
 * to give a path whose file name is the UTC month and day. Both append functions add to the string
 * they are given, so the tests start from an empty one.
 */
#include "line_format.hpp"

#include <gtest/gtest.h>

namespace roomwell::logwriter::detail {
namespace {

struct LineCase {
  const char* name;
  std::vector<std::string> tags;
  std::string message;
  std::string expected_tail;  // everything after "ts\torigin\tlevel\t"
};

TEST(LineFormat, TagsAndMessageAreCleaned) {
  // A comma separates tags and a tab separates fields, so neither may survive inside a tag. No
  // tags at all gives "-", while a single tag that cleans to nothing gives an empty field. In the
  // message a tab becomes a blank and CRLF counts as one break, so a record stays on one line. In
  // the invalid UTF-8 row the blank after the lone \xC2 must still be removed, not swallowed as
  // part of a character.
  const std::vector<LineCase> cases = {
      {"no tags", {}, "hello", "-\thello\n"},
      {"blanks and comma removed inside a tag", {" x ,y", "z"}, "m", "xy,z\tm\n"},
      {"empty tag stays an empty element", {"", "a"}, "m", ",a\tm\n"},
      {"tag that becomes empty", {" , "}, "m", "\tm\n"},
      {"ascii white space", {"a\tb\nc\rd\ve\ff"}, "m", "abcdef\tm\n"},
      {"unicode white space", {"a\u00A0b\u3000c\u2028d\u0085e\u200Af\u1680g"}, "m", "abcdefg\tm\n"},
      {"non-space unicode kept", {"\u00E9\u200B\u4E2D"}, "m", "\u00E9\u200B\u4E2D\tm\n"},
      {"invalid utf-8 kept", {std::string("a\xC2") + " " + "\xFF" + "b"}, "m", std::string("a\xC2\xFF") + "b\tm\n"},
      {"tab, CRLF, lone CR and LF", {}, "a\tb\r\nc\rd\ne", "-\ta b[BR]c[BR]d[BR]e\n"},
      {"CR CR LF is two breaks", {}, "a\r\r\nb", "-\ta[BR][BR]b\n"},
      {"LF CR is two breaks", {}, "a\n\rb", "-\ta[BR][BR]b\n"},
      {"trailing CR", {}, "a\r", "-\ta[BR]\n"},
      {"commas and blanks in the message kept", {}, " a, b ", "-\t a, b \n"},
      {"empty message", {}, "", "-\t\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_line(out, 1700000000, 7, 30, c.tags, c.message);
    EXPECT_EQ(out, "1700000000\t7\t30\t" + c.expected_tail) << c.name;
  }
}

TEST(LineFormat, NumbersHaveNoPadding) {
  std::string out;
  append_line(out, 5, 0, 0, {}, "x");
  EXPECT_EQ(out, "5\t0\t0\t-\tx\n");
  // Without this the second line would follow the first in the same string.
  out.clear();
  append_line(out, 4294967295u, 4294967295u, 254, {}, "x");
  EXPECT_EQ(out, "4294967295\t4294967295\t254\t-\tx\n");
}

TEST(LineFormat, UtcMonthAndDay) {
  struct Case {
    const char* name;
    std::uint64_t secs;
    unsigned month, day;
  };
  // The rows sit on both sides of day and year boundaries: 1704067199 and 1704067200 are one
  // second apart but give 12-31 and 01-01. The year 2100 is divisible by 100 but not by 400, so a
  // plain every-fourth-year rule would be a day off there.
  const std::vector<Case> cases = {
      {"epoch", 0, 1, 1},
      {"23:30 on 31 December 2023", 1704065400, 12, 31},
      {"last second of 2023", 1704067199, 12, 31},
      {"midnight New Year 2024", 1704067200, 1, 1},
      {"00:01 on 1 January 2024", 1704067260, 1, 1},
      {"leap day 2024", 1709164800, 2, 29},
      {"1 March 2024", 1709251200, 3, 1},
      {"1 March 2100, no leap day", 4107542400, 3, 1},
      {"15 July 2025", 1752537600, 7, 15},
  };
  for (const auto& c : cases) {
    const MonthDay md = utc_month_day(c.secs);
    EXPECT_EQ(md.month, c.month) << c.name;
    EXPECT_EQ(md.day, c.day) << c.name;
  }
}

TEST(LineFormat, PathFromRootAndParts) {
  struct Case {
    const char* name;
    std::string root;
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"service source", "/base/tavro/var/logs", "roomwell.server", "/base/tavro/var/logs/roomwell/server/07-15.log"},
      {"trailing and doubled slashes", "/base//logs/", "a.b.c", "/base/logs/a/b/c/07-15.log"},
      {"one part", "/l", "solo", "/l/solo/07-15.log"},
      {"filesystem root", "/", "x", "/x/07-15.log"},
      {"relative root", "logs", "x", "logs/x/07-15.log"},
      {"empty root", "", "x", "x/07-15.log"},
  };
  for (const auto& c : cases) {
    SourceParts parts;
    ASSERT_EQ(split_source(c.source, parts), SourceCheck::Ok) << c.name;
    std::string out;
    // The time is 15 July 2025, hence 07-15.log in each row. The prefix must supply exactly one
    // slash for the root "/", and none for an empty root, which would otherwise turn a relative
    // path into an absolute one.
    append_path(out, root_prefix(c.root), parts, 1752537600);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace roomwell::logwriter::detail
