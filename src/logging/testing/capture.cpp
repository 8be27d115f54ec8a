/*
 * Diverts log events to a test for as long as a LogCapture lives. The constructor and destructor
 * switch the dispatch override under g_capture_mutex, and one shared sink passes each event to the
 * installed pipeline and then to the capture on top. Captures form a stack through their previous
 * pointers, so they have to end in reverse order of creation.
 */
#include "roomwell/logging/test_capture.hpp"

#include <memory>
#include <mutex>

#include "dispatch.hpp"
#include "roomwell/logging/pipeline.hpp"

namespace roomwell::logging {

namespace {

std::mutex g_capture_mutex;  // guards g_capture, g_capture_filter and the retired filters
LogCapture* g_capture = nullptr;
const Filter* g_capture_filter = nullptr;

// Filters of ended captures: kept, since another thread may still be reading one.
std::vector<std::unique_ptr<Filter>>& retired_filters() {
  // Allocated with new and never deleted, so the filters also outlive static destruction. The
  // caller holds g_capture_mutex.
  static auto* retired = new std::vector<std::unique_ptr<Filter>>();
  return *retired;
}

}  // namespace

// Feeds the installed pipeline as before, then the innermost live capture. Never freed.
class CaptureSink final : public detail::Sink {
 public:
  void on_event(const Event& event) const override {
    if (const detail::Sink* installed = detail::installed_sink()) installed->on_event(event);
    // Held across record(), so a capture's destructor, which takes the same lock, cannot finish
    // while an event is being stored in it.
    std::lock_guard lock(g_capture_mutex);
    if (g_capture != nullptr) g_capture->record(event);
  }

  static const CaptureSink& instance() {
    static const auto* sink = new CaptureSink();
    return *sink;
  }

 protected:
  ~CaptureSink() = default;
};

LogCapture::LogCapture(std::string_view directives) {
  auto filter = std::make_unique<Filter>(Filter::parse(directives, nullptr));
  std::lock_guard lock(g_capture_mutex);
  previous_ = g_capture;
  previous_filter_ = g_capture_filter;
  g_capture = this;
  g_capture_filter = filter.get();
  detail::override_dispatch(filter.get(), &CaptureSink::instance());
  retired_filters().push_back(std::move(filter));
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = previous_;
  g_capture_filter = previous_filter_;
  // An outer capture gets its own filter back; without one, the null pair ends the override.
  if (previous_ != nullptr) {
    detail::override_dispatch(previous_filter_, &CaptureSink::instance());
  } else {
    detail::override_dispatch(nullptr, nullptr);
  }
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> LogCapture::find(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message.find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Takes mutex_ while on_event holds g_capture_mutex, so code that needs both must lock them in
// that order. Target and message are copied because the stored event outlives the call.
void LogCapture::record(const Event& e) {
  std::lock_guard lock(mutex_);
  events_.push_back({e.level, std::string(e.target), std::string(e.message), *e.fields});
}

}  // namespace roomwell::logging
