#include "roomwell/audit/trail.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "roomwell/audit/times.hpp"
#include "roomwell/common/os_error.hpp"
#include "roomwell/common/write_all.hpp"
#include "roomwell/profile/paths.hpp"

namespace roomwell::audit {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kTsPrefix = "{\"ts\":\"";
constexpr std::size_t kTsWidth = 24;  // 2026-12-21T08:52:20.123Z

std::string failure(const fs::path& path, int error) { return path.string() + ": " + os_error_text(error); }

fs::path numbered(const fs::path& dir, int n) {
  if (n == 0) return dir / kFileName;
  return dir / (std::string(kFileName) + "." + std::to_string(n));
}

// The lines of a file from its end back to its start, read in chunks; each without its '\n'.
class BackwardLines {
 public:
  BackwardLines(int fd, std::uint64_t end) : fd_(fd), pos_(end) {}

  bool next(std::string& line) {
    for (;;) {
      const auto nl = buffer_.rfind('\n');
      if (nl != std::string::npos) {
        line.assign(buffer_, nl + 1);
        buffer_.resize(nl);
        return true;
      }
      if (pos_ == 0) {
        if (done_) return false;
        done_ = true;
        line = std::move(buffer_);
        buffer_.clear();
        return true;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, pos_));
      std::string chunk(n, '\0');
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(fd_, chunk.data() + got, n - got, static_cast<off_t>(pos_ - n + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      pos_ -= n;
      buffer_.insert(0, chunk);
      if (first_) {
        first_ = false;
        if (!buffer_.empty() && buffer_.back() == '\n') buffer_.pop_back();
      }
    }
  }

 private:
  int fd_;
  std::uint64_t pos_;
  std::string buffer_;
  bool first_ = true;
  bool done_ = false;
};

std::optional<std::uint64_t> seq_of(const json& record) {
  const auto it = record.find("seq");
  if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The seq of the newest whole record of the file open at `fd`.
std::optional<std::uint64_t> last_seq(int fd, std::uint64_t size) {
  BackwardLines lines(fd, size);
  std::string line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    const json record = json::parse(line, nullptr, false);
    if (record.is_object()) {
      if (auto seq = seq_of(record)) return seq;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> last_seq_of_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::uint64_t> seq;
  if (::fstat(fd, &st) == 0) seq = last_seq(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return seq;
}

Result<void, std::string> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(dir, errno);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return failure(dir, error);
  return {};
}

// Each missing directory of `dir` is made with mode 0700.
Result<void, std::string> make_directories(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return failure(prefix, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failure(dir, errno);
  if (!S_ISDIR(st.st_mode)) return failure(dir, ENOTDIR);
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0) {
    return failure(dir, errno);
  }
  return {};
}

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int lock(int how) {
    while (::flock(fd_, how) != 0) {
      if (errno != EINTR) return errno;
    }
    locked_ = true;
    return 0;
  }

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace

Result<fs::path, std::string> audit_dir() {
  if (const char* dir = std::getenv("TAVRO_AUDIT_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir);
  auto home = profile::home_dir();
  if (!home) return std::string("no home directory (set HOME or TAVRO_AUDIT_DIR)");
  return *home / "tavro" / "var" / "audit";
}

Trail::Trail(Result<fs::path, std::string> directory) : Trail(std::move(directory), Options{}) {}

Trail::Trail(Result<fs::path, std::string> directory, Options options)
    : directory_(std::move(directory)), options_(options) {}

Trail::~Trail() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void, std::string> Trail::prepare() {
  if (!directory_.ok()) return directory_.error();
  if (lock_fd_ >= 0) return {};
  const fs::path& dir = *directory_;
  auto made = make_directories(dir);
  if (!made.ok()) return made;
  const fs::path lock = dir / "audit.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(lock, errno);
  lock_fd_ = fd;
  return {};
}

Result<void, std::string> Trail::open_current() {
  const fs::path& dir = *directory_;
  const fs::path path = dir / kFileName;
  bool reopen = fd_ < 0;
  struct stat st {};
  if (!reopen && (::stat(path.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)) reopen = true;
  if (reopen) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    known_ = false;
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return failure(path, errno);
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return failure(path, error);
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // The new name must survive a crash too, or the first record on it would not.
    if (created) {
      auto synced = sync_directory(dir);
      if (!synced.ok()) return synced;
    }
  }
  if (::fstat(fd_, &st) != 0) return failure(path, errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (known_ && size == size_) return {};
  // A first look, or another process wrote meanwhile (it holds the same lock while it does).
  if (size > 0) {
    char last = '\n';
    if (::pread(fd_, &last, 1, static_cast<off_t>(size - 1)) != 1) return failure(path, errno ? errno : EIO);
    if (last != '\n') {
      // A writer killed in the middle of a line: that record was never complete, so never acted on.
      std::uint64_t keep = size;
      BackwardLines lines(fd_, size);
      std::string line;
      if (lines.next(line)) keep = size - line.size();
      if (::ftruncate(fd_, static_cast<off_t>(keep)) != 0) return failure(path, errno);
      size = keep;
    }
  }
  std::optional<std::uint64_t> seq = last_seq(fd_, size);
  for (int n = 1; !seq && n <= kKeptFiles; ++n) seq = last_seq_of_file(numbered(dir, n));
  if (seq && *seq > last_seq_) last_seq_ = *seq;
  size_ = size;
  known_ = true;
  return {};
}

Result<void, std::string> Trail::rotate() {
  const fs::path& dir = *directory_;
  for (int n = kKeptFiles - 1; n >= 0; --n) {
    const fs::path from = numbered(dir, n);
    if (::rename(from.c_str(), numbered(dir, n + 1).c_str()) != 0 && errno != ENOENT) return failure(from, errno);
  }
  ::close(fd_);
  fd_ = -1;
  return open_current();
}

Result<std::uint64_t, std::string> Trail::append(const nlohmann::ordered_json& fields, bool durable) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto prepared = prepare();
  if (!prepared.ok()) return std::move(prepared).error();
  FileLock lock(lock_fd_);
  if (const int error = lock.lock(LOCK_EX)) return failure(*directory_ / "audit.lock", error);
  auto opened = open_current();
  if (!opened.ok()) return std::move(opened).error();

  const std::uint64_t seq = last_seq_ + 1;
  std::string line;
  line.reserve(256);
  line += kTsPrefix;
  line += format_time(now_millis());
  line += "\",\"seq\":";
  line += std::to_string(seq);
  for (const auto& item : fields.items()) {
    line += ',';
    line += json(item.key()).dump();
    line += ':';
    line += item.value().dump(-1, ' ', false, json::error_handler_t::replace);
  }
  line += "}\n";

  if (size_ > 0 && size_ + line.size() > options_.rotate_bytes) {
    auto rotated = rotate();
    if (!rotated.ok()) return std::move(rotated).error();
  }
  const fs::path path = *directory_ / kFileName;
  std::size_t written = 0;
  if (auto ec = write_all(fd_, line, written)) {
    // Nothing of a record that is not whole stays behind.
    if (written > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      // Left cut: the next append finds a last line without its newline and trims it then.
    }
    return path.string() + ": " + os_error_text(ec);
  }
  size_ += line.size();
  last_seq_ = seq;
  if (durable && ::fdatasync(fd_) != 0) return failure(path, errno);
  return seq;
}

Result<Page, std::string> Trail::read(const Query& query) const {
  Page page;
  if (!directory_.ok()) return directory_.error();
  const fs::path& dir = *directory_;
  std::string method_text;
  if (query.method) method_text = "\"method\":" + json(*query.method).dump();
  // Records of a file read twice (it was rotated while this ran) are left out by their seq.
  std::uint64_t last_seen = std::numeric_limits<std::uint64_t>::max();
  const std::size_t limit = std::max<std::size_t>(query.limit, 1);
  for (int n = 0; n <= kKeptFiles; ++n) {
    const fs::path path = numbered(dir, n);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return failure(path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return failure(path, error);
    }
    BackwardLines lines(fd, static_cast<std::uint64_t>(st.st_size));
    std::string line;
    bool stop = false;
    while (!stop && lines.next(line)) {
      if (line.empty()) continue;
      // The time and the method are read from the text first: most lines need no parsing.
      if (line.size() > kTsPrefix.size() + kTsWidth && line.compare(0, kTsPrefix.size(), kTsPrefix) == 0) {
        const std::string_view ts(line.data() + kTsPrefix.size(), kTsWidth);
        if (query.since && ts < *query.since) {
          stop = true;
          break;
        }
        if (query.until && ts > *query.until) continue;
      }
      if (!method_text.empty() && line.find(method_text) == std::string::npos) continue;
      if (query.target && line.find(*query.target) == std::string::npos) continue;
      json record = json::parse(line, nullptr, false);
      if (!record.is_object()) continue;
      const auto seq = seq_of(record);
      if (!seq || *seq >= last_seen) continue;
      last_seen = *seq;
      if (query.before_seq && *seq >= *query.before_seq) continue;
      const auto ts_it = record.find("ts");
      if (ts_it == record.end() || !ts_it->is_string()) continue;
      const std::string& ts = ts_it->get_ref<const std::string&>();
      if (query.since && ts < *query.since) {
        stop = true;
        break;
      }
      if (query.until && ts > *query.until) continue;
      auto text_is = [&record](const char* key, const std::string& want) {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == want;
      };
      if (query.method && !text_is("method", *query.method)) continue;
      if (query.profile && !text_is("profile", *query.profile)) continue;
      if (query.target) {
        const auto it = record.find("target");
        bool found = false;
        if (it != record.end() && it->is_array()) {
          for (const auto& id : *it) found = found || (id.is_string() && id.get_ref<const std::string&>() == *query.target);
        }
        if (!found) continue;
      }
      if (page.records.size() == limit) {
        page.more = true;
        stop = true;
        break;
      }
      page.records.push_back(std::move(record));
    }
    ::close(fd);
    if (stop) break;
  }
  return page;
}

}  // namespace roomwell::audit
