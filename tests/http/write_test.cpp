// The write path every answer takes (a direct write, then asio::async_write for the rest),
// against a stream that fills up, takes little per operation, takes nothing, or fails after N
// operations.
#include "connection_common.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "memory_stream.hpp"

namespace roomwell::http::test {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::write_all;

struct WriteCase {
  const char* name;
  MemoryStreamScript script;
  std::size_t body_size;
  error_code expected;     // the outcome write_all reports
  std::size_t written;     // bytes the stream took
};

TEST(WritePath, EndsWithEverythingWrittenOrTheFailure) {
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 40\r\n\r\n";  // 41 bytes
  const error_code reset = asio::error::connection_reset;
  const error_code nothing_taken(make_error_code(IoFault::WriteZero));
  const std::vector<WriteCase> cases = {
      {"all_at_once", {}, 40, {}, 81},
      {"head_only", {}, 0, {}, 41},
      {"full_buffer_then_small_pieces", {.direct_room = 0, .per_operation = 7}, 40, {}, 81},
      {"direct_write_stops_inside_the_head", {.direct_room = 10, .per_operation = 16}, 40, {}, 81},
      {"direct_write_takes_exactly_the_head", {.direct_room = 41}, 40, {}, 81},
      {"direct_write_takes_nothing_then_room", {.zero_at = 0}, 40, {}, 81},
      {"fails_at_once", {.fail_at = 0}, 40, reset, 0},
      {"fails_after_part_of_the_head", {.per_operation = 3, .fail_at = 3}, 40, reset, 9},
      {"fails_in_the_body", {.direct_room = 0, .per_operation = 45, .fail_at = 2}, 40, reset, 45},
      {"fails_before_the_last_piece", {.direct_room = 0, .per_operation = 27, .fail_at = 3}, 40, reset, 54},
      {"broken_pipe_is_passed_on",
       {.direct_room = 0, .fail_at = 1, .failure = asio::error::broken_pipe}, 40, asio::error::broken_pipe, 0},
      // A write that takes nothing must not pass for success (async_write stops there silently).
      {"later_write_takes_nothing", {.direct_room = 20, .per_operation = 10, .zero_at = 2}, 40, nothing_taken, 20},
  };
  const std::string body(40, 'b');
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryStream stream(io.get_executor(), c.script);
    std::optional<error_code> outcome;
    asio::co_spawn(io, write_all(stream, asio::buffer(head), asio::buffer(body.data(), c.body_size)),
                   [&](std::exception_ptr e, error_code ec) {
                     EXPECT_FALSE(e);
                     outcome = ec;
                   });
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(outcome.has_value()) << "write_all did not end";
    EXPECT_EQ(*outcome, c.expected) << outcome->message();
    if (c.expected == nothing_taken) {
      EXPECT_EQ(detail::error_text(*outcome), "failed to write whole buffer");
    }
    const std::string all = head + body.substr(0, c.body_size);
    EXPECT_EQ(stream.written(), all.substr(0, c.written));
  }
}

}  // namespace
}  // namespace roomwell::http::test
