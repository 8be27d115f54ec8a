// The trail's file: modes, seq across processes' lifetimes, rotation, cut-off lines, concurrent
// writers, and the reader's filters and paging.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "roomwell/audit/times.hpp"
#include "roomwell/audit/trail.hpp"

namespace roomwell::audit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A fresh directory for one test. Declare it before the Trail that uses it: locals are destroyed
// in reverse order, so the directory is removed last.
class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/audit-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. The
    // result points into that array and is copied into root_ before the array goes.
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    root_ = made;
  }
  ~TempTree() {
    // With an error_code, remove_all reports a failed cleanup there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  // getline also yields a last piece without a newline, so a cut-off record would show up as a
  // line. A file that does not exist gives an empty list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A record as a caller hands it over, without ts and seq, which append adds. ordered_json keeps
// the keys in the order they are set here.
ordered_json record(const std::string& method, const std::string& profile = "p", json target = json::array()) {
  ordered_json r;
  r["call"] = "c";
  r["phase"] = "intent";
  r["method"] = method;
  r["profile"] = profile;
  r["target"] = std::move(target);
  return r;
}

TEST(Trail, CreatesPrivateDirectoryAndFileAndStartsEveryLineWithTsAndSeq) {
  TempTree tree;
  // Neither "a" nor "audit" exists yet, so the parent has to be created too.
  const fs::path dir = tree.root() / "a" / "audit";
  Trail trail(dir);
  auto seq = trail.append(record("delete_user"), true);
  ASSERT_TRUE(seq.ok()) << seq.error();
  EXPECT_EQ(*seq, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "audit.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto lines = lines_of(dir / "audit.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 is a prefix test. It looks at the raw text because json sorts its keys,
  // so the parsed object below could not show that ts comes first.
  EXPECT_EQ(lines[0].rfind("{\"ts\":\"", 0), 0u) << lines[0];
  const json parsed = json::parse(lines[0]);
  EXPECT_EQ(parsed["seq"], 1);
  EXPECT_EQ(parsed["method"], "delete_user");
  EXPECT_TRUE(parse_time(parsed["ts"].get<std::string>()).has_value());
}

TEST(Trail, ADirectoryOpenToOthersIsClosedToThem) {
  TempTree tree;
  const fs::path dir = tree.root() / "audit";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Trail trail(dir);
  ASSERT_TRUE(trail.append(record("m"), false).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Trail, SeqGoesOnAcrossRestartsAndRotatedFiles) {
  TempTree tree;
  {
    // The inner block ends this Trail before the next one exists, so the number 4 can only come
    // from what is on disk.
    Trail first(tree.root());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.append(record("m"), false).ok());
  }
  Trail second(tree.root());
  auto seq = second.append(record("m"), false);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 4u);
  // Only a rotated file left: its last seq still counts.
  fs::rename(tree.root() / "audit.jsonl", tree.root() / "audit.jsonl.1");
  Trail third(tree.root());
  // No audit.jsonl is left at this point; the 4 at the end of audit.jsonl.1 leads to 5.
  seq = third.append(record("m"), false);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 5u);
}

// Both trails stay open and take turns, so neither may count on from its own last append: a writes
// 1, b writes 2, and a's next must be 3.
TEST(Trail, TwoWritersOnOneDirectoryShareTheSequence) {
  TempTree tree;
  Trail a(tree.root());
  Trail b(tree.root());
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 5; ++i) {
    seqs.push_back(*a.append(record("a"), false));
    seqs.push_back(*b.append(record("b"), false));
  }
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

TEST(Trail, ALineCutOffByAKillIsDroppedBeforeTheNextRecord) {
  TempTree tree;
  {
    Trail t(tree.root());
    ASSERT_TRUE(t.append(record("m"), false).ok());
  }
  {
    // Appends the start of a record with no closing brace and no newline, as a write stopped
    // halfway would leave it.
    std::ofstream out(tree.root() / "audit.jsonl", std::ios::app);
    out << "{\"ts\":\"2026-12-21T00:00:00.000Z\",\"seq\":2,\"call\":\"x\",\"pha";
  }
  Trail t(tree.root());
  auto seq = t.append(record("m"), false);
  ASSERT_TRUE(seq.ok());
  // The fragment claimed seq 2 but does not count, so the new record gets that number.
  EXPECT_EQ(*seq, 2u);
  const auto lines = lines_of(tree.root() / "audit.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  // With exceptions switched off, parse returns a discarded value for bad text, and is_object is
  // then false.
  for (const auto& line : lines) EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
}

TEST(Trail, RotatesIntoNineFilesDroppingTheTenthAndReadsAcrossThem) {
  TempTree tree;
  // A line here takes roughly 110 bytes, so a file holds about 17 of them and ten files about 170.
  // The 400 appends therefore push out the oldest files.
  const std::uint64_t rotate = 2000;
  Trail trail(tree.root(), Trail::Options{rotate});
  std::uint64_t last = 0;
  for (int i = 0; i < 400; ++i) {
    auto seq = trail.append(record("m" + std::to_string(i % 3)), false);
    ASSERT_TRUE(seq.ok()) << seq.error();
    EXPECT_EQ(*seq, last + 1);
    last = *seq;
  }
  EXPECT_TRUE(fs::exists(tree.root() / "audit.jsonl.9"));
  EXPECT_FALSE(fs::exists(tree.root() / "audit.jsonl.10"));
  std::uint64_t files_size = 0;
  std::vector<std::uint64_t> seen;
  // From 9 down to 0 is from oldest to newest, so seen fills in ascending order.
  for (int n = 9; n >= 0; --n) {
    const fs::path file = n == 0 ? tree.root() / "audit.jsonl" : tree.root() / ("audit.jsonl." + std::to_string(n));
    EXPECT_LE(fs::file_size(file), rotate) << file;
    files_size += fs::file_size(file);
    for (const auto& line : lines_of(file)) seen.push_back(json::parse(line)["seq"].get<std::uint64_t>());
  }
  // The files hold one unbroken, ascending run ending at the newest record.
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  EXPECT_EQ(seen.back(), last);

  // The limit is above the number of records left, so one page holds them all and more stays
  // false. The reader goes from newest to oldest: its record 0 is the last entry of seen.
  Query all;
  all.limit = 1000;
  auto page = trail.read(all);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->records.size(), seen.size());
  EXPECT_FALSE(page->more);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(page->records[i]["seq"], seen[seen.size() - 1 - i]);
}

TEST(Trail, ReadFiltersAndPagesNewestFirst) {
  TempTree tree;
  Trail trail(tree.root());
  // The four records get seq 1 to 4 in this order. The expected lists below follow from it:
  // delete_user is 1, 3 and 4, profile b is 2 and 3, target @x:hs is 1 and 4.
  ASSERT_TRUE(trail.append(record("delete_user", "a", json::array({"@x:hs"})), false).ok());
  ASSERT_TRUE(trail.append(record("disable_room", "b", json::array({"!r:hs"})), false).ok());
  ASSERT_TRUE(trail.append(record("delete_user", "b", json::array({"@y:hs"})), false).ok());
  ASSERT_TRUE(trail.append(record("delete_user", "a", json::array({"@x:hs"})), false).ok());
  // A line that is not a record is skipped, not an error.
  { std::ofstream(tree.root() / "audit.jsonl", std::ios::app) << "not json\n"; }

  auto seqs = [&](Query q) {
    std::vector<std::uint64_t> out;
    auto page = trail.read(q);
    EXPECT_TRUE(page.ok());
    if (page.ok()) {
      for (const auto& r : page->records) out.push_back(r["seq"].get<std::uint64_t>());
    }
    return out;
  };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(seqs({}), (V{4, 3, 2, 1}));
  Query q;
  q.method = "delete_user";
  EXPECT_EQ(seqs(q), (V{4, 3, 1}));
  q = {};
  q.profile = "b";
  EXPECT_EQ(seqs(q), (V{3, 2}));
  q = {};
  q.target = "@x:hs";
  EXPECT_EQ(seqs(q), (V{4, 1}));
  q = {};
  q.target = "@x";  // ids match whole, not as a prefix
  EXPECT_EQ(seqs(q), V{});
  q = {};
  // The first page is 4 and 3 with more to come. before_seq leaves out the given number itself, so
  // passing the page's last seq, 3, goes on with 2 and 1 without overlap.
  q.limit = 2;
  auto page = trail.read(q);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->records.size(), 2u);
  EXPECT_TRUE(page->more);
  q.before_seq = 3;
  EXPECT_EQ(seqs(q), (V{2, 1}));
  q = {};
  // The records were written moments ago, so a minute either way puts the bound clearly after or
  // before them all.
  q.since = format_time(now_millis() + 60'000);
  EXPECT_EQ(seqs(q), V{});
  q = {};
  q.until = format_time(now_millis() - 60'000);
  EXPECT_EQ(seqs(q), V{});
  q = {};
  q.since = format_time(now_millis() - 60'000);
  EXPECT_EQ(seqs(q).size(), 4u);
}

TEST(Trail, AMissingTrailReadsAsEmptyAndAnUnusableDirectorySaysWhy) {
  TempTree tree;
  // Reading is no error when the directory was never made.
  Trail empty(tree.root() / "never");
  auto page = empty.read({});
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->records.empty());

  { std::ofstream(tree.root() / "file") << "x"; }
  // "file" is a regular file, so no directory can be made under it. The constructor passes without
  // complaint; the reason comes from append.
  Trail blocked(tree.root() / "file" / "audit");
  auto seq = blocked.append(record("m"), true);
  ASSERT_FALSE(seq.ok());
  EXPECT_NE(seq.error().find("Not a directory (os error 20)"), std::string::npos) << seq.error();

  // Given a std::string in place of a path, the trail has no directory and append answers with
  // that very text.
  Trail none(std::string("no home directory"));
  seq = none.append(record("m"), true);
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.error(), "no home directory");
}

TEST(Trail, ConcurrentWritersLeaveWholeLinesWithDistinctSeq) {
  TempTree tree;
  // The 1280 lines average about 360 bytes, some 460 KB in all. The file thus rotates several
  // times while the threads write, and ten files still hold everything.
  Trail trail(tree.root(), Trail::Options{64 * 1024});
  constexpr int kThreads = 64;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. Failures are
    // counted in an atomic and checked after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ordered_json r = record("m");
        // The pad runs from 0 to 460 characters (63 * 7 + 19), so lines differ in length and mixed
        // writes would break the JSON.
        r["params"] = {{"pad", std::string(static_cast<std::size_t>(t * 7 + i), 'x')}};
        if (!trail.append(r, i % 5 == 0).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  Query q;
  q.limit = 1000;
  std::set<std::uint64_t> seqs;
  std::size_t lines = 0;
  for (int n = 0; n <= kKeptFiles; ++n) {
    const fs::path file = n == 0 ? tree.root() / "audit.jsonl" : tree.root() / ("audit.jsonl." + std::to_string(n));
    for (const auto& line : lines_of(file)) {
      ++lines;
      const json r = json::parse(line, nullptr, false);
      ASSERT_TRUE(r.is_object()) << line;
      seqs.insert(r["seq"].get<std::uint64_t>());
    }
  }
  // The set drops repeats, so equal counts mean that no seq was given twice. The highest being
  // 1280, one per append, shows that none was handed out beyond that.
  EXPECT_EQ(seqs.size(), lines);
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(Times, ParsesRfc3339FormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::string> utc;
  };
  // An offset is taken off to reach UTC: 10:30 at +01:30 is 09:00, and 00:00 at -02:00 is 02:00.
  // Digits after the milliseconds are cut, .123456 to .123. 29 February passes in 2024 and fails
  // in 2025, which is no leap year.
  const Case cases[] = {
      {"2026-12-21T09:00:00Z", "2026-12-21T09:00:00.000Z"},
      {"2026-12-21t09:00:00.5z", "2026-12-21T09:00:00.500Z"},
      {"2026-12-21 10:30:00.123456+01:30", "2026-12-21T09:00:00.123Z"},
      {"2026-12-21T00:00:00-02:00", "2026-12-21T02:00:00.000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-12-21T09:00:00", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-21T24:00:00Z", std::nullopt},
      {"2026-12-21T09:00:00.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-12-21T09:00:00Z trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto millis = parse_time(c.text);
    // ASSERT leaves the test on a mismatch, so the values below are read only when both exist.
    ASSERT_EQ(millis.has_value(), c.utc.has_value()) << c.text;
    if (millis) {
      EXPECT_EQ(format_time(*millis), *c.utc) << c.text;
    }
  }
}

}  // namespace
}  // namespace roomwell::audit
