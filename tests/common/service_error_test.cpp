/*
 * Checks the texts and the result type through which the service reports its errors. A table pairs
 * errors with their display form, meant to be read as a message, and their debug form, which names
 * the kind and quotes the payload. Further tests pin the numbers of the kinds, the ways a result
 * is made from a value or an error, and the wording for operating system errors. Messages and
 * errno numbers are compared literally, so the expectations are those of Linux with its usual
 * English texts.
 */
#include "roomwell/common/service_error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roomwell/common/os_error.hpp"

namespace roomwell {
namespace {

// The expected texts are std::string and not const char* because one row holds a NUL byte, where a
// C string would end early.
struct DisplayCase {
  const char* name;
  ServiceError error;
  std::string display;
  std::string debug;
};

std::vector<DisplayCase> display_cases() {
  return {
      {"connection", ServiceError::connection("Couldn't connect to server"), "Connection failed: Couldn't connect to server",
       "Connection(\"Couldn't connect to server\")"},
      {"rpc", ServiceError::rpc("No session in registration response"), "RPC error: No session in registration response",
       "Rpc(\"No session in registration response\")"},
      {"not_running", ServiceError::not_running(), "Matrix server not running", "NotRunning"},
      {"config", ServiceError::config("missing field `x`"), "Configuration error: missing field `x`",
       "Config(\"missing field `x`\")"},
      {"matrix_api", ServiceError::matrix_api("Login failed"), "Matrix API error: Login failed", "MatrixApi(\"Login failed\")"},
      {"matrix_api_empty", ServiceError::matrix_api(""), "Matrix API error: ", "MatrixApi(\"\")"},
      {"user_not_found", ServiceError::user_not_found("@a:b"), "User not found: @a:b", "UserNotFound(\"@a:b\")"},
      {"room_not_found", ServiceError::room_not_found("!r:b"), "Room not found: !r:b", "RoomNotFound(\"!r:b\")"},
      {"profile_not_found", ServiceError::profile_not_found("lab"), "Profile not found: lab", "ProfileNotFound(\"lab\")"},
      {"io_enoent", ServiceError::io_errno(ENOENT), "IO error: No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
      {"io_system_category", ServiceError::io(std::error_code(EISDIR, std::system_category())),
       "IO error: Is a directory (os error 21)", "Io(\"Is a directory (os error 21)\")"},
      {"io_invalid_utf8", ServiceError::io(make_error_code(IoFault::InvalidUtf8)),
       "IO error: stream did not contain valid UTF-8", "Io(\"stream did not contain valid UTF-8\")"},
      {"io_write_zero", ServiceError::io(make_error_code(IoFault::WriteZero)), "IO error: failed to write whole buffer",
       "Io(\"failed to write whole buffer\")"},
      {"json", ServiceError::json("syntax error at line 1, column 2"), "JSON error: syntax error at line 1, column 2",
       "Json(\"syntax error at line 1, column 2\")"},
      {"other", ServiceError::other("No access token set"), "No access token set", "Other(\"No access token set\")"},
      // The display form writes the payload unchanged; only the debug form escapes.
      {"payload_unescaped", ServiceError::other("a \"q\" \\ \n\t\x01\x7f"), "a \"q\" \\ \n\t\x01\x7f",
       "Other(\"a \\\"q\\\" \\\\ \\n\\t\\u{1}\\u{7f}\")"},
      {"payload_nul", ServiceError::config(std::string("a\0b", 3)), std::string("Configuration error: a\0b", 24),
       "Config(\"a\\0b\")"},
  };
}

TEST(ServiceErrorTest, DisplayAndDebugTexts) {
  for (const auto& c : display_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The numeric value of a kind is part of what is checked, so inserting or moving an enumerator
// fails here even if all the texts stay the same.
TEST(ServiceErrorTest, KindsKeepTheirDeclarationOrder) {
  using K = ServiceError::Kind;
  const K order[] = {K::Connection, K::Rpc,          K::NotRunning,      K::Config, K::MatrixApi, K::UserNotFound,
                     K::RoomNotFound, K::ProfileNotFound, K::Io, K::Json,   K::Other};
  // The bound 11 is the length of the list above; the two have to grow together when a kind is
  // added.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(static_cast<int>(order[i]), i);
  EXPECT_EQ(ServiceError::io_errno(ENOENT).kind(), K::Io);
  EXPECT_EQ(ServiceError::not_running().kind(), K::NotRunning);
}

// A value and a ServiceError both convert to a result directly. A result without a value type is a
// success when default-constructed, and here gets its error through fail().
TEST(ServiceErrorTest, ResultCarriesValueOrError) {
  SResult<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  SResult<int> bad = ServiceError::profile_not_found("lab");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Profile not found: lab");
  SResult<void> done;
  EXPECT_TRUE(done.ok());
  SResult<void> failed = fail(ServiceError::not_running());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Matrix server not running");
}

// An errno value gives the same form whether it comes as a plain int or in an error_code of the
// generic category. IoFault codes are not system errors, so their text has no "(os error N)" part.
TEST(OsErrorTest, TextHasSystemMessageAndNumber) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::error_code(ENOTDIR, std::generic_category())), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(make_error_code(IoFault::InvalidUtf8)), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace roomwell
