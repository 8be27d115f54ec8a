/*
 * Drives a FileWriter directly, with no logger or thread around it, against real files in a
 * temporary directory. Lines go in through append, whose result converts to true on failure, and
 * the files are then read back from disk, so text missing from a read is still in the writer's
 * buffer. Small limits for the buffer, the open files and the file size bring on flushing,
 * eviction and rotation after a few short lines. Reads placed before flush_all or close_all
 * therefore check what is held back, and reads after them check the final content and its order.
 */
#include "file_writer.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace roomwell::logwriter::detail {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The length includes the newline, so line('a', 30) is 29 letters and a line break. It must be at
// least 1, because 0 - 1 wraps around in std::size_t.
std::string line(char c, std::size_t len) { return std::string(len - 1, c) + "\n"; }

TEST(FileWriter, CreatesDirectoriesAndBuffersUntilFlushed) {
  TempDir dir;
  FileWriter w({});
  const auto path = dir.path() / "roomwell" / "server" / "07-15.log";
  ASSERT_FALSE(w.append(path.string(), "one\n"));
  ASSERT_FALSE(w.append(path.string(), "two\n"));
  ASSERT_TRUE(std::filesystem::exists(path));
  // The first append already creates the file; only its content waits for the flush.
  EXPECT_EQ(read_file(path), "");
  w.flush_all();
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST(FileWriter, WritesTheBufferWhenALineDoesNotFit) {
  TempDir dir;
  FileWriter w({.write_buffer_size = 64});
  const auto path = (dir.path() / "f.log").string();
  // With 64 bytes of buffer, a and b take 60, and c would make 90.
  const std::string a = line('a', 30), b = line('b', 30), c = line('c', 30), big = line('x', 100);
  ASSERT_FALSE(w.append(path, a));
  ASSERT_FALSE(w.append(path, b));
  EXPECT_EQ(read_file(path), "");
  ASSERT_FALSE(w.append(path, c));  // does not fit: a and b go out first
  EXPECT_EQ(read_file(path), a + b);
  ASSERT_FALSE(w.append(path, big));  // larger than the buffer: written straight through
  // The 30 bytes of c were still buffered when big arrived. They have to be written before it, or
  // the lines would change places in the file.
  EXPECT_EQ(read_file(path), a + b + c + big);
}

TEST(FileWriter, EvictsTheLeastRecentlyUsedFile) {
  struct Case {
    const char* name;
    std::vector<std::string> order;  // files written to, in order, with max 2 open
    std::string evicted;
  };
  // With two slots, opening c must close one file. In a, b, a, c the second write to a leaves b as
  // the one unused for longest.
  const std::vector<Case> cases = {
      {"first opened goes first", {"a", "b", "c"}, "a"},
      {"recent use keeps a file", {"a", "b", "a", "c"}, "b"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FileWriter w({.max_open_files = 2});
    auto path = [&](const std::string& name) { return (dir.path() / name / "01-01.log").string(); };
    for (const auto& name : c.order) ASSERT_FALSE(w.append(path(name), name + "\n")) << c.name;
    EXPECT_EQ(w.open_count(), 2u) << c.name;
    EXPECT_FALSE(w.is_open(path(c.evicted))) << c.name;
    // Eviction flushed the evicted file; the others are still buffered.
    for (const auto& name : {"a", "b", "c"}) {
      const std::string content = read_file(path(name));
      if (name == c.evicted) {
        EXPECT_NE(content, "") << c.name << " " << name;
      } else {
        EXPECT_EQ(content, "") << c.name << " " << name;
      }
    }
  }
}

TEST(FileWriter, ReopensAnEvictedFileForAppending) {
  TempDir dir;
  // One slot makes every change of file an eviction, so a is opened twice. If the second open
  // truncated it, a1 would be lost.
  FileWriter w({.max_open_files = 1});
  const auto a = (dir.path() / "a.log").string();
  const auto b = (dir.path() / "b.log").string();
  ASSERT_FALSE(w.append(a, "a1\n"));
  ASSERT_FALSE(w.append(b, "b1\n"));
  ASSERT_FALSE(w.append(a, "a2\n"));
  w.close_all();
  EXPECT_EQ(read_file(a), "a1\na2\n");
  EXPECT_EQ(read_file(b), "b1\n");
}

TEST(FileWriter, RotationShiftsNumberedFilesAndDropsTheOldest) {
  TempDir dir;
  const auto p = dir.path() / "07-15.log";
  const std::string ps = p.string();
  for (int n = 1; n <= 3; ++n) write_file(ps + "." + std::to_string(n), "old" + std::to_string(n));
  FileWriter w({.max_file_size = 100, .rotated_files_kept = 3});
  const std::string l = line('x', 30);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(w.append(ps, l));
  EXPECT_FALSE(std::filesystem::exists(ps + ".4"));
  // The shift runs from the oldest down: old3 is dropped, old2 moves to .3, old1 to .2, and the
  // full file becomes .1. The three lines before this one made 90 bytes, still under the limit of
  // 100.
  ASSERT_FALSE(w.append(ps, l));  // 120 bytes: crosses the limit, stays in the rotated file
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(read_file(ps + ".1"), l + l + l + l);
  EXPECT_EQ(read_file(ps + ".2"), "old1");
  EXPECT_EQ(read_file(ps + ".3"), "old2");
  EXPECT_FALSE(std::filesystem::exists(ps + ".4"));
  ASSERT_FALSE(w.append(ps, "next\n"));  // a new, empty file
  w.close_all();
  EXPECT_EQ(read_file(p), "next\n");
}

TEST(FileWriter, ExistingFileIsAppendedAndCountsTowardsRotation) {
  TempDir dir;
  const auto p = dir.path() / "07-15.log";
  // 90 bytes on disk plus a line of 20 make 110, over the limit of 100. A writer that counted only
  // its own bytes would see 20 and not rotate.
  const std::string before(90, 'e');
  write_file(p, before);
  FileWriter w({.max_file_size = 100, .rotated_files_kept = 8});
  ASSERT_FALSE(w.append(p.string(), "line of 20 bytes...\n"));
  EXPECT_EQ(read_file(p.string() + ".1"), before + "line of 20 bytes...\n");
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(FileWriter, NoRotatedFilesKeptJustStartsOver) {
  TempDir dir;
  const auto p = (dir.path() / "f.log").string();
  FileWriter w({.max_file_size = 10, .rotated_files_kept = 0});
  ASSERT_FALSE(w.append(p, "0123456789\n"));
  // The 11 bytes exceed the limit of 10, so the file is closed, but with no numbered files kept
  // its content stays under its own name.
  EXPECT_FALSE(w.is_open(p));
  EXPECT_FALSE(std::filesystem::exists(p + ".1"));
  EXPECT_EQ(read_file(p), "0123456789\n");
}

TEST(FileWriter, UnusableDirectoryIsAnErrorEveryTime) {
  TempDir dir;
  write_file(dir.path() / "plain", "not a directory");
  FileWriter w({});
  const auto p = (dir.path() / "plain" / "sub" / "f.log").string();
  // A regular file stands where a directory is needed. The failed open must not leave an entry
  // behind, or a later append could seem to succeed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.append(p, "x\n")) << i;
  EXPECT_EQ(w.open_count(), 0u);
  // A good path still works afterwards.
  EXPECT_FALSE(w.append((dir.path() / "ok.log").string(), "x\n"));
}

}  // namespace
}  // namespace roomwell::logwriter::detail
