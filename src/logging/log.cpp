// Process-wide dispatch of log events: the effective filter, the installed layer and the test
// capture. Published objects are never freed, so a thread that has just loaded a pointer can
// always use it.
#include "roomwell/logging/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "roomwell/logging/pipeline.hpp"
#include "roomwell/logging/test_capture.hpp"

namespace roomwell::logging {

namespace {

std::atomic<bool> g_installed{false};
std::atomic<const Filter*> g_installed_filter{nullptr};
std::atomic<const LogLayer*> g_layer{nullptr};

// A live capture overrides the installed filter with its own.
std::atomic<const Filter*> g_capture_filter{nullptr};
std::atomic<bool> g_capture_active{false};
std::mutex g_capture_mutex;     // guards g_capture and g_retired
LogCapture* g_capture = nullptr;
// Filters of ended captures: kept, since another thread may still be reading one.
std::vector<std::unique_ptr<Filter>>& retired_filters() {
  static auto* retired = new std::vector<std::unique_ptr<Filter>>();
  return *retired;
}

const Filter* effective_filter() {
  const Filter* f = g_capture_filter.load(std::memory_order_acquire);
  return f != nullptr ? f : g_installed_filter.load(std::memory_order_acquire);
}

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return kNames[static_cast<int>(level)];
}

bool enabled(Level level, std::string_view target) {
  const Filter* f = effective_filter();
  return f != nullptr && f->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  static const std::vector<Field> kNone;
  emit(level, target, message, kNone);
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  if (!enabled(level, target)) return;
  const Event event{level, target, message, &fields};
  if (const LogLayer* layer = g_layer.load(std::memory_order_acquire)) layer->on_event(event);
  if (g_capture_active.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture != nullptr) g_capture->record(event);
  }
}

bool install_pipeline(Filter filter, std::shared_ptr<logwriter::Logger> logger, std::string source_name) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  // Never released: the layer keeps the logger, and its writer thread, until the process ends.
  const auto* layer = new LogLayer(std::move(logger), std::move(source_name));
  const auto* installed = new Filter(std::move(filter));
  g_layer.store(layer, std::memory_order_release);
  g_installed_filter.store(installed, std::memory_order_release);
  return true;
}

LogCapture::LogCapture(std::string_view directives) {
  auto filter = std::make_unique<Filter>(Filter::parse(directives, nullptr));
  std::lock_guard lock(g_capture_mutex);
  previous_ = g_capture;
  previous_filter_ = g_capture_filter.load(std::memory_order_relaxed);
  g_capture = this;
  g_capture_filter.store(filter.get(), std::memory_order_release);
  g_capture_active.store(true, std::memory_order_release);
  retired_filters().push_back(std::move(filter));
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = previous_;
  g_capture_filter.store(previous_filter_, std::memory_order_release);
  g_capture_active.store(previous_ != nullptr, std::memory_order_release);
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

void LogCapture::record(const Event& e) {
  std::lock_guard lock(mutex_);
  events_.push_back({e.level, std::string(e.target), std::string(e.message), *e.fields});
}

}  // namespace roomwell::logging
