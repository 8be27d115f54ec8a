#pragma once
// Test support (roomwell::logging_testing, never linked into the service): records every event
// that passes a temporary filter, on any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "roomwell/logging/log.hpp"

namespace roomwell::logging {

class Filter;

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// While alive, events are filtered by `directives` (the TAVRO_LOG syntax, nothing added on top)
// instead of the installed filter, and every event that passes is recorded, in addition to the
// normal console/file output of an installed pipeline. Captures nest: the innermost one records,
// and the one before comes back when it ends.
class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message contains `needle`.
  std::vector<CapturedEvent> find(std::string_view needle) const;
  void clear();

 private:
  friend class CaptureSink;
  void record(const Event& event);

  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  LogCapture* previous_ = nullptr;
  const Filter* previous_filter_ = nullptr;
};

}  // namespace roomwell::logging
