#pragma once
// The writer thread's files: a bounded table of open files, each behind its own write buffer,
// with size rotation. Used by one thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace roomwell::logwriter::detail {

struct WriterSettings {
  std::chrono::milliseconds flush_interval{100};
  std::size_t write_buffer_size = 262144;
  std::size_t max_open_files = 128;  // taken as at least 1
  std::uint64_t max_file_size = 268435456;
  std::uint32_t rotated_files_kept = 8;
  bool sync_on_close = false;
};

class FileWriter {
 public:
  explicit FileWriter(WriterSettings settings) : s_(settings) {}
  ~FileWriter() { close_all(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends `line` to the file at `path`, opening it (and creating its directories) if needed
  // and rotating it once it has reached the maximum size. The error is that of the directory
  // creation, the open, the write or the final rename of a rotation.
  //
  // Paths are compared as text. The Logger builds every path from one normalised root and
  // source parts that hold no '/', so equal files always arrive as equal text.
  std::error_code append(std::string_view path, std::string_view line);

  void flush_all();  // failures ignored
  void sync_all();   // forces each open file's data to storage; failures ignored
  void close_all();  // flushes and closes; failures ignored

  std::size_t open_count() const { return table_.size(); }
  bool is_open(std::string_view path) const { return table_.find(path) != table_.end(); }

 private:
  struct OpenFile {
    std::string path;
    int fd = -1;
    std::unique_ptr<char[]> buf;
    std::size_t used = 0;
    std::uint64_t bytes = 0;  // size at open plus everything appended since
    std::list<OpenFile*>::iterator recency;
  };

  std::error_code open(std::string_view path, OpenFile*& out);
  std::error_code write_line(OpenFile& f, std::string_view line);
  static std::error_code flush_buffer(OpenFile& f);
  std::unique_ptr<OpenFile> detach(OpenFile* f);
  static void close_file(OpenFile& f);
  std::error_code rotate(OpenFile* f);

  WriterSettings s_;
  std::unordered_map<std::string_view, std::unique_ptr<OpenFile>> table_;  // keys view OpenFile::path
  std::list<OpenFile*> recency_;  // least recently used first
  OpenFile* last_ = nullptr;      // most recently used, the usual next target
};

}  // namespace roomwell::logwriter::detail
