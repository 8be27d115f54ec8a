/*
 * Checks the bounded queue between log producers and the writer, and the writer loop that empties
 * it into files. The MessageQueue tests play both sides by hand and look at the result of each
 * push and take. The WriterThread tests mostly queue their messages and a shutdown request first
 * and then call run_writer on the test's own thread, so it returns by itself and the outcome can
 * be checked without waiting. The flush test needs a live writer and starts a real thread.
 */
#include "writer_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace roomwell::logwriter::detail {
namespace {

using testing::count_of;
using testing::eventually;
using testing::read_file;
using testing::StderrCapture;
using testing::TempDir;
using testing::write_file;

TEST(MessageQueue, BoundAndClosing) {
  MessageQueue q(2);
  EXPECT_EQ(q.push_write("p", "1", false), MessageQueue::Push::Ok);
  // A flush takes up a slot just like a write: with a capacity of 2, one write and one flush leave
  // no room for a third message.
  EXPECT_EQ(q.push_flush(), MessageQueue::Push::Ok);
  EXPECT_EQ(q.push_write("p", "3", false), MessageQueue::Push::Full);
  EXPECT_EQ(q.size(), 2u);

  // Taken messages still count until the writer comes back for more.
  Batch batch;
  ASSERT_EQ(q.take(batch, std::chrono::steady_clock::now()), MessageQueue::Take::Messages);
  // The batch now holds both messages, yet their slots stay taken, so the next push is still
  // refused. This bounds queued and in-progress messages together.
  EXPECT_EQ(batch.count, 2u);
  EXPECT_EQ(q.push_write("p", "4", false), MessageQueue::Push::Full);
  std::vector<std::string> seen;
  batch.for_each([&](const WriterMessage& m) {
    if (const auto* w = std::get_if<WriteMessage>(&m)) seen.push_back(std::string(w->path) + ":" + std::string(w->line));
    if (std::holds_alternative<FlushMessage>(m)) seen.push_back("flush");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"p:1", "flush"}));
  // Coming back for more releases the two slots. The deadline has already been reached and nothing
  // is queued, so the call reports Idle instead of waiting.
  EXPECT_EQ(q.take(batch, std::chrono::steady_clock::now()), MessageQueue::Take::Idle);
  EXPECT_EQ(q.size(), 0u);

  std::promise<void> reply;
  EXPECT_TRUE(q.request_shutdown(&reply));
  // The queue is empty here, so the refusal comes from the shutdown request and not from the
  // bound. A push that may wait for room must be turned away as well, or its producer could hang.
  EXPECT_EQ(q.push_write("p", "5", false), MessageQueue::Push::Closed);
  EXPECT_EQ(q.push_write("p", "5", true), MessageQueue::Push::Closed);
}

TEST(MessageQueue, ZeroCapacityIsAlwaysFull) {
  MessageQueue q(0);
  EXPECT_EQ(q.push_write("p", "1", false), MessageQueue::Push::Full);
}

TEST(MessageQueue, DeadWriterAnswersAPendingShutdown) {
  MessageQueue q(4);
  std::promise<void> reply;
  auto done = reply.get_future();
  ASSERT_TRUE(q.request_shutdown(&reply));
  // The reply was registered before the writer died, so marking the queue dead has to fulfil it.
  // The zero wait below only looks at the future and cannot hide a late answer.
  q.mark_dead();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::promise<void> again;
  // False tells the caller that nobody will answer this promise, so it must not wait on it.
  EXPECT_FALSE(q.request_shutdown(&again));
}

TEST(MessageQueue, BlockedProducerResumesWhenTheWriterTakesMore) {
  MessageQueue q(1);
  ASSERT_EQ(q.push_write("p", "1", true), MessageQueue::Push::Ok);
  // The single slot is in use, so this push waits if it runs before the slot is free. The first
  // take hands over "1" but keeps its slot; the second take frees it and then receives "2", which
  // makes 1 + 1 = 2.
  std::thread producer([&] { EXPECT_EQ(q.push_write("p", "2", true), MessageQueue::Push::Ok); });
  Batch batch;
  std::size_t got = 0;
  while (got < 2) {
    const auto r = q.take(batch, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_EQ(r, MessageQueue::Take::Messages);
    got += batch.count;
  }
  producer.join();
}

TEST(WriterThread, ShutdownDrainsEverythingQueuedBeforeReplying) {
  TempDir dir;
  auto q = std::make_shared<MessageQueue>(100000);
  const auto path = (dir.path() / "a" / "01-01.log").string();
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string l = "line " + std::to_string(i) + "\n";
    expected += l;
    ASSERT_EQ(q->push_write(path, l, false), MessageQueue::Push::Ok);
  }
  std::promise<void> reply;
  auto done = reply.get_future();
  ASSERT_TRUE(q->request_shutdown(&reply));
  // Nothing has run yet: the writer finds all of it queued ahead of the request.
  run_writer(*q, {.flush_interval = std::chrono::hours(1)});
  // With an idle flush interval of one hour, the complete file must come from the drain itself.
  // The reply is already there when run_writer returns.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(q->push_write(path, "late\n", false), MessageQueue::Push::Closed);
}

TEST(WriterThread, FailuresDuringTheDrainAreReportedAsSuch) {
  TempDir dir;
  // A regular file stands where the bad path needs a directory, so opening the log below it fails
  // with an operating system error.
  write_file(dir.path() / "plain", "x");
  auto q = std::make_shared<MessageQueue>(16);
  const auto bad = (dir.path() / "plain" / "a" / "01-01.log").string();
  const auto good = (dir.path() / "good" / "01-01.log").string();
  ASSERT_EQ(q->push_write(bad, "1\n", false), MessageQueue::Push::Ok);
  ASSERT_EQ(q->push_write(good, "2\n", false), MessageQueue::Push::Ok);
  ASSERT_EQ(q->push_write(bad, "3\n", false), MessageQueue::Push::Ok);
  std::promise<void> reply;
  ASSERT_TRUE(q->request_shutdown(&reply));
  std::string err;
  {
    // The capture ends with this block, so failed expectations below print to the real standard
    // error again.
    StderrCapture cap(dir.path() / "stderr.txt");
    run_writer(*q, {});
    err = cap.text();
  }
  // Both bad lines are reported, and the good one queued between them still reaches its file. Two
  // newlines in all show that nothing else was printed.
  EXPECT_EQ(count_of(err, "tavro-logger: write failed during drain: "), 2u) << err;
  EXPECT_EQ(count_of(err, "\n"), 2u) << err;
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;
  EXPECT_EQ(read_file(good), "2\n");
}

TEST(WriterThread, FlushMessageAndIdleFlushReachTheFile) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    bool send_flush;
  };
  // Each case leaves one way for the lines to reach the file: a 20 ms idle flush without a
  // message, or a flush message with the idle flush an hour away.
  const std::vector<Case> cases = {
      {"idle flush after the interval", std::chrono::milliseconds(20), false},
      {"explicit flush with idle flush out of reach", std::chrono::hours(1), true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto q = std::make_shared<MessageQueue>(16);
    std::thread writer = start_writer(q, {.flush_interval = c.interval});
    const auto path = (dir.path() / "s" / "01-01.log").string();
    ASSERT_EQ(q->push_write(path, "first\n", false), MessageQueue::Push::Ok);
    ASSERT_EQ(q->push_write(path, "second\n", false), MessageQueue::Push::Ok);
    if (c.send_flush) {
      ASSERT_EQ(q->push_flush(), MessageQueue::Push::Ok);
    }
    // The file is checked before shutdown is requested, so the final drain cannot be what wrote
    // it. Polling is needed because the writer runs on another thread.
    EXPECT_TRUE(eventually([&] { return read_file(path) == "first\nsecond\n"; })) << c.name;
    std::promise<void> reply;
    q->request_shutdown(&reply);
    // The join also keeps the reply promise alive until the writer has finished with it.
    writer.join();
  }
}

}  // namespace
}  // namespace roomwell::logwriter::detail

namespace roomwell::logwriter::detail {
namespace {

// The writer fails on the batch that carries the shutdown request: the request must still be
// answered, or shutdown would wait for ever.
TEST(WriterThread, AFailureInTheLastBatchStillAnswersShutdown) {
  TempDir dir;
  auto q = std::make_shared<MessageQueue>(16);
  ASSERT_EQ(q->push_write((dir.path() / "s" / "01-01.log").string(), "1\n", false), MessageQueue::Push::Ok);
  std::promise<void> reply;
  auto done = reply.get_future();
  ASSERT_TRUE(q->request_shutdown(&reply));
  std::string err;
  {
    StderrCapture cap(dir.path() / "stderr.txt");
    // A write buffer of this size makes the allocation throw std::bad_alloc, which stops the whole
    // writer instead of failing a single line.
    run_writer(*q, {.write_buffer_size = testing::kAbsurdAllocation});
    err = cap.text();
  }
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(err, "tavro-logger: writer stopped: std::bad_alloc\n");
  // The reason stays readable on the queue after the writer has gone, and later pushes are
  // answered with Closed.
  EXPECT_EQ(q->stop_reason(), "std::bad_alloc");
  EXPECT_EQ(q->push_write("p", "late\n", false), MessageQueue::Push::Closed);
}

}  // namespace
}  // namespace roomwell::logwriter::detail
