/*
 * Checks that a LogCapture enables logging while it is alive, records the events its own
 * directives let through, and puts back the earlier filter when it is destroyed. The tests log
 * through the free functions and read the records back from the capture. Scope is what drives
 * them: the end of an inner block is the moment the previous state has to return.
 */
#include "roomwell/logging/test_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace roomwell::logging {
namespace {

// No pipeline is installed in this executable, so only captures enable anything.

TEST(LogCapture, DirectivesSetATemporaryFilter) {
  EXPECT_FALSE(enabled(Level::Error, targets::kServer));
  {
    LogCapture cap("trace");
    EXPECT_TRUE(enabled(Level::Debug, targets::kRpcHandler));
    debug(targets::kRpcHandler, "RPC request");
    trace("some_library", "deep");
    // ASSERT ends the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(cap.events().size(), 2u);
    EXPECT_EQ(cap.events()[0].level, Level::Debug);
    EXPECT_EQ(cap.events()[0].target, targets::kRpcHandler);
    EXPECT_EQ(cap.find("deep").size(), 1u);
    cap.clear();
    EXPECT_TRUE(cap.events().empty());
  }
  EXPECT_FALSE(enabled(Level::Debug, targets::kRpcHandler));
}

TEST(LogCapture, FiltersAndKeepsFields) {
  LogCapture cap("tavro_roomwell_server=info");
  debug(targets::kRpcHandler, "dropped");
  info("hyper", "dropped too");
  emit(Level::Info, targets::kServer, "health checked", {{"method", "health"}});
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "health checked");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "method");
  EXPECT_EQ(events[0].fields[0].value, "health");
}

TEST(LogCapture, NestedCaptureRestoresTheOuterOne) {
  LogCapture outer("warn");
  {
    LogCapture inner("debug");
    debug("x", "inner only");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  // Debug lies below the outer threshold again, so the single record expected here shows both that
  // the inner filter is gone and that "inner only" did not reach the outer capture.
  debug("x", "filtered by outer");
  warn("x", "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

TEST(LogCapture, RecordsFromManyThreads) {
  LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) info("t", "m");
    });
  }
  // Counting is only meaningful once all writers have ended; 4 threads of 500 events must give
  // 2000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(cap.events().size(), 2000u);
}

}  // namespace
}  // namespace roomwell::logging
