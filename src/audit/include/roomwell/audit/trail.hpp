#pragma once
// The audit trail: one JSON object per line in <dir>/audit.jsonl (directory 0700, file 0600).
// Every record starts with `ts` and `seq`, which the trail sets: seq goes up by one per record
// over the life of the file and its rotated predecessors, across restarts and across processes
// sharing the directory (all writers take <dir>/audit.lock). At kRotateBytes the file becomes
// audit.jsonl.1, older ones shift up to .9 and the oldest is deleted, under the same lock, so no
// record is split or lost. Every call here blocks on the file system: run it on the pool.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "roomwell/common/result.hpp"

namespace roomwell::audit {

inline constexpr std::uint64_t kRotateBytes = 32ull * 1024 * 1024;
inline constexpr int kKeptFiles = 9;  // audit.jsonl.1 .. audit.jsonl.9
inline constexpr std::string_view kFileName = "audit.jsonl";

// TAVRO_AUDIT_DIR when set and not empty, else $HOME/tavro/var/audit (the user database's home
// when HOME is unset); the reason when neither can be told.
Result<std::filesystem::path, std::string> audit_dir();

struct Query {
  std::optional<std::string> since;  // fixed-width UTC texts (times.hpp), inclusive
  std::optional<std::string> until;
  std::optional<std::string> method;
  std::optional<std::string> profile;
  std::optional<std::string> target;  // one of the record's target ids
  std::size_t limit = 100;
  std::optional<std::uint64_t> before_seq;
};

struct Page {
  std::vector<nlohmann::json> records;  // newest first
  bool more = false;                    // the limit was reached before the oldest record
};

class Trail {
 public:
  struct Options {
    std::uint64_t rotate_bytes = kRotateBytes;
  };

  // `directory` is where the trail lives, or why there is none (every append then fails with it).
  // Nothing is touched before the first append.
  explicit Trail(Result<std::filesystem::path, std::string> directory);
  Trail(Result<std::filesystem::path, std::string> directory, Options options);
  ~Trail();
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // Appends one record: {"ts":..,"seq":..} followed by the members of `fields` in their order.
  // `durable`: on disk (fdatasync) before this returns. The record's seq, or why it could not be
  // written (then nothing of it is in the file).
  Result<std::uint64_t, std::string> append(const nlohmann::ordered_json& fields, bool durable);

  // Records that match `query`, newest first, reading from the end of each file. Lines that are
  // not whole JSON objects are skipped. A `since` stops the reading at the first older record.
  Result<Page, std::string> read(const Query& query) const;

  const Result<std::filesystem::path, std::string>& directory() const { return directory_; }

 private:
  Result<void, std::string> prepare();
  Result<void, std::string> open_current();
  Result<void, std::string> rotate();

  Result<std::filesystem::path, std::string> directory_;
  Options options_;
  std::mutex mutex_;
  int lock_fd_ = -1;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t size_ = 0;  // of the current file as this process last left it
  bool known_ = false;      // size_ and last_seq_ read from the file
  std::uint64_t last_seq_ = 0;
};

}  // namespace roomwell::audit
