/*
 * Feeds tables of inputs to the header readers and to the envelope reader and compares the results
 * with exact expected values. Parsed members are compared through dump(), so their type and number
 * form count as well as their value. Refused bodies are checked against the full error text,
 * including line and column, so a change in how the reader counts positions shows up here.
 */
#include "envelope.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace roomwell::rpc {
namespace {

// A refused text and a genuine zero both come back as 0, so the result alone cannot tell "0" from
// "" or "-1". One plus sign is accepted, a second is not, and a value one above the 64-bit maximum
// gives 0 instead of wrapping or saturating.
TEST(ContextNumber, DigitsWithOptionalPlusUpToU64Max) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+42", 42},
      {"42", 42},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"+18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"-1", 0},
      {"4 2", 0},
      {" 42", 0},
      {"42 ", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"0x10", 0},
      {"1e3", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_context_number(text), value) << '"' << text << '"';
}

// An empty header value still yields one empty piece, so the optional is set whenever the header
// is present. " a ,\tb,, c " splits into four pieces: blanks and tabs around each are trimmed, and
// the gap between the two adjacent commas stays as "".
TEST(RequestContext, ClaimsSplitAndTrimmedEmptyPiecesKept) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {""}},
      {"admin", {"admin"}},
      {" a ,\tb,, c ", {"a", "b", "", "c"}},
      {",", {"", ""}},
  };
  for (const auto& [value, pieces] : cases) {
    auto ctx = read_request_context({{"X-Tavro-Claims", value}});
    ASSERT_TRUE(ctx.claims.has_value()) << value;
    EXPECT_EQ(*ctx.claims, pieces) << value;
  }
}

// Parse results on the envelope level; the error texts as handle_rpc answers them are pinned in
// handler_test.
TEST(ParseEnvelope, KeepsOnlyTheCallMembers) {
  auto env = parse_envelope(R"({"jsonrpc":"2.0","method":"m","params":{"a":[1,{"b":[]}]},"id":[7],"x":{"y":[1]}})");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->method.dump(), R"("m")");
  EXPECT_EQ(env->params.dump(), R"({"a":[1,{"b":[]}]})");
  EXPECT_EQ(env->id.dump(), "[7]");
}

// A member that is absent reads as null, and so does each one when the body is no object. When a
// member repeats, the last one wins, even if it is null: [1] followed by null leaves params null.
// A "method" nested inside another member is not taken for the call's own.
TEST(ParseEnvelope, NonObjectBodiesAndRepeatedMembers) {
  const std::pair<const char*, const char*> cases[] = {
      // body -> method, params, id joined by blanks
      {R"([{"method":"health","id":1}])", "null null null"},
      {R"("method")", "null null null"},
      {"7", "null null null"},
      {R"({"method":"a","method":"b"})", R"("b" null null)"},
      {R"({"params":[1],"params":null,"id":1})", "null null 1"},
      {R"({"x":{"method":"no"},"method":"yes"})", R"("yes" null null)"},
  };
  for (const auto& [body, expected] : cases) {
    auto env = parse_envelope(body);
    ASSERT_TRUE(env.ok()) << body;
    EXPECT_EQ(env->method.dump() + " " + env->params.dump() + " " + env->id.dump(), expected) << body;
  }
}

TEST(ParseEnvelope, NestingLimitCountsArraysAndObjectsTogether) {
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += R"({"k":[)";  // 128 levels
  // The input is never closed, yet the depth error is expected rather than an end-of-input error,
  // so the limit must be applied as the bracket is read.
  auto deep = parse_envelope(mixed);
  ASSERT_FALSE(deep.ok());
  // The 128th bracket is the '[' of the 64th unit: offset 6 * 63 + 5.
  EXPECT_EQ(deep.error(), "parse error at line 1, column 384: nesting too deep (more than 127 levels)");

  std::string fits;  // 126 levels, then an empty object: 127
  for (int i = 0; i < 63; ++i) fits += R"({"k":[)";
  fits += "{}";
  for (int i = 0; i < 63; ++i) fits += "]}";
  EXPECT_TRUE(parse_envelope(fits).ok());
}

// The reader refuses them (they would be written back as null) but names no position itself.
TEST(ParseEnvelope, NumbersBeyondDoubleAreRefusedWithTheirPosition) {
  // This is 401 digits. The expected column is that of the number's last character: 1 for the '['
  // plus 401 gives 402, and in {"id":1e400} it is 6 + 5 = 11.
  const std::string huge = "1" + std::string(400, '0');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1e400})", "parse error at line 1, column 11: number overflow parsing '1e400'"},
      {"[1,\n-1e999]", "parse error at line 2, column 6: number overflow parsing '-1e999'"},
      {"[" + huge + "]", "parse error at line 1, column 402: number overflow parsing '" + huge + "'"},
  };
  for (const auto& [body, description] : cases) {
    auto env = parse_envelope(body);
    ASSERT_FALSE(env.ok()) << body;
    EXPECT_EQ(env.error(), description) << body;
  }
  // Only overflow is refused. The largest finite double passes, and -1e-400, too small for a
  // double, is accepted as negative zero.
  auto big = parse_envelope(R"({"id":1.7976931348623157e308,"params":-1e-400})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->id.dump(), "1.7976931348623157e+308");
  EXPECT_EQ(big->params.dump(), "-0.0");
}

}  // namespace
}  // namespace roomwell::rpc
