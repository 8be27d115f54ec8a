/*
 * Appends log lines to files through one memory buffer per file and keeps a limited number of
 * files open. append() finds or opens the file, write_line() buffers the line or writes it out,
 * and rotate() closes and renames a file that has grown to the size limit. table_ owns the open
 * files while recency_ and last_ only point to them, so removing a single file goes through
 * detach(), which updates all three.
 */
#include "file_writer.hpp"

#include "roomwell/common/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "roomwell/common/write_all.hpp"

namespace roomwell::logwriter::detail {

namespace {

// Has to run right after the failing call, before another call can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string rotated_name(std::string_view path, std::uint32_t n) {
  std::string out(path);
  out.push_back('.');
  out.append(std::to_string(n));
  return out;
}

}  // namespace

// If 100 bytes are buffered and the write fails after 60, the last 40 move to the front and used
// becomes 40.
std::error_code FileWriter::flush_buffer(OpenFile& f) {
  if (f.used == 0) return {};
  std::size_t done = 0;
  const std::error_code ec = write_all(f.fd, std::string_view(f.buf.get(), f.used), done);
  // Like a buffered stream: what could not be written stays for the next attempt.
  if (done > 0 && done < f.used) std::memmove(f.buf.get(), f.buf.get() + done, f.used - done);
  f.used -= done;
  return ec;
}

void FileWriter::close_file(OpenFile& f) {
  (void)flush_buffer(f);
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

std::unique_ptr<FileWriter::OpenFile> FileWriter::detach(OpenFile* f) {
  auto it = table_.find(std::string_view(f->path));
  // The table's key is a view of the path inside the OpenFile, so the object is moved out and kept
  // alive until the entry is erased.
  std::unique_ptr<OpenFile> owned = std::move(it->second);
  table_.erase(it);
  recency_.erase(f->recency);
  if (last_ == f) last_ = nullptr;
  return owned;
}

std::error_code FileWriter::open(std::string_view path, OpenFile*& out) {
  auto f = std::make_unique<OpenFile>();
  f->path.assign(path);
  // Allocated before the open, so that running out of memory leaves no descriptor behind.
  f->buf = std::make_unique_for_overwrite<char[]>(s_.write_buffer_size);
  const std::filesystem::path parent = std::filesystem::path(f->path).parent_path();
  if (!parent.empty()) {
    // Log lines may quote what callers sent: only the owner reads them.
    if (int err = create_private_directories(parent); err != 0) {
      if (err == EEXIST) err = ENOTDIR;  // a file where a directory belongs
      return std::error_code(err, std::generic_category());
    }
  }
  f->fd = open_private_file(f->path, O_WRONLY | O_APPEND);
  if (f->fd < 0) return last_error();
  struct stat st;
  // Counting starts from the size on disk, so a file that was evicted and reopened still rotates
  // at the limit.
  f->bytes = ::fstat(f->fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  OpenFile* raw = f.get();
  raw->recency = recency_.insert(recency_.end(), raw);
  table_.emplace(std::string_view(raw->path), std::move(f));
  const std::size_t max_open = s_.max_open_files == 0 ? 1 : s_.max_open_files;
  // The new file sits at the back of recency_ and the limit is at least 1, so it is never the one
  // evicted.
  while (table_.size() > max_open) {
    std::unique_ptr<OpenFile> victim = detach(recency_.front());
    close_file(*victim);
  }
  out = raw;
  return {};
}

std::error_code FileWriter::write_line(OpenFile& f, std::string_view line) {
  const std::size_t cap = s_.write_buffer_size;
  // used never exceeds cap, so the subtraction cannot wrap. With cap 100 and used 80, a 20-byte
  // line is buffered and a 21-byte line forces a flush first.
  if (line.size() <= cap - f.used) {
    std::memcpy(f.buf.get() + f.used, line.data(), line.size());
    f.used += line.size();
    return {};
  }
  // Older bytes must go out first, or a line written directly below would overtake them in the
  // file.
  if (std::error_code ec = flush_buffer(f)) return ec;
  if (line.size() >= cap) return write_all(f.fd, line);
  std::memcpy(f.buf.get(), line.data(), line.size());
  f.used = line.size();
  return {};
}

std::error_code FileWriter::append(std::string_view path, std::string_view line) {
  OpenFile* f = last_;
  if (f == nullptr || f->path != path) {
    auto it = table_.find(path);
    if (it != table_.end()) {
      f = it->second.get();
      // splice moves the node and keeps the stored iterator valid. A hit on last_ skips this step
      // because that file is already at the back.
      recency_.splice(recency_.end(), recency_, f->recency);
    } else if (std::error_code ec = open(path, f)) {
      return ec;
    }
    last_ = f;
  }
  if (std::error_code ec = write_line(*f, line)) return ec;
  f->bytes += line.size();
  // Checked after the write, so a file may pass the limit by part of its last line, but a line is
  // not split between two files.
  if (f->bytes >= s_.max_file_size) return rotate(f);
  return {};
}

std::error_code FileWriter::rotate(OpenFile* f) {
  std::unique_ptr<OpenFile> owned = detach(f);
  close_file(*owned);
  const std::uint32_t keep = s_.rotated_files_kept;
  if (keep == 0) return {};
  const std::string& path = owned->path;
  const std::string highest = rotated_name(path, keep);
  if (exists(highest)) ::unlink(highest.c_str());
  // Runs from the highest number down so that no rename overwrites a file still waiting to move:
  // with keep 3, .3 is deleted, .2 becomes .3 and .1 becomes .2. With keep 1 the loop does not
  // run.
  for (std::uint32_t n = keep - 1; n >= 1; --n) {
    const std::string from = rotated_name(path, n);
    if (exists(from)) ::rename(from.c_str(), rotated_name(path, n + 1).c_str());
  }
  if (exists(path) && ::rename(path.c_str(), rotated_name(path, 1).c_str()) != 0) return last_error();
  return {};
}

void FileWriter::flush_all() {
  for (OpenFile* f : recency_) (void)flush_buffer(*f);
}

// fsync covers only bytes already written to the descriptor, so flush_all() has to come first for
// buffered lines to be included.
void FileWriter::sync_all() {
  for (OpenFile* f : recency_) {
    while (::fsync(f->fd) != 0 && errno == EINTR) {
    }
  }
}

void FileWriter::close_all() {
  for (OpenFile* f : recency_) close_file(*f);
  recency_.clear();
  table_.clear();
  last_ = nullptr;
}

}  // namespace roomwell::logwriter::detail
