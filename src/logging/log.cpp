// Process-wide dispatch of log events: the effective filter and sink. Published objects are never
// freed, so a thread that has just loaded a pointer can always use it.
#include "roomwell/logging/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "dispatch.hpp"
#include "log_layer.hpp"
#include "roomwell/logging/pipeline.hpp"

namespace roomwell::logging {

namespace {

// What every event goes through; each event reads just these two.
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<const detail::Sink*> g_sink{nullptr};

std::mutex g_dispatch_mutex;  // serialises every change of the pointers here
const Filter* g_installed_filter = nullptr;
std::atomic<const detail::Sink*> g_installed_sink{nullptr};  // read without the lock
bool g_overridden = false;

void publish(const Filter* filter, const detail::Sink* sink) {
  g_sink.store(sink, std::memory_order_release);
  g_filter.store(filter, std::memory_order_release);
}

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return kNames[static_cast<int>(level)];
}

bool enabled(Level level, std::string_view target) {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f != nullptr && f->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  static const std::vector<Field> kNone;
  emit(level, target, message, kNone);
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  if (!enabled(level, target)) return;
  const Event event{level, target, message, &fields};
  if (const detail::Sink* sink = g_sink.load(std::memory_order_acquire)) sink->on_event(event);
}

bool install_pipeline(Filter filter, std::shared_ptr<logwriter::Logger> logger, std::string source_name) {
  std::lock_guard lock(g_dispatch_mutex);
  if (g_installed_filter != nullptr) return false;
  // Never released: the layer keeps the logger, and its writer thread, until the process ends.
  const detail::Sink* layer = new detail::LogLayer(std::move(logger), std::move(source_name));
  g_installed_sink.store(layer, std::memory_order_release);
  g_installed_filter = new Filter(std::move(filter));
  if (!g_overridden) publish(g_installed_filter, layer);
  return true;
}

namespace detail {

const Sink* installed_sink() { return g_installed_sink.load(std::memory_order_acquire); }

void override_dispatch(const Filter* filter, const Sink* sink) {
  std::lock_guard lock(g_dispatch_mutex);
  g_overridden = filter != nullptr || sink != nullptr;
  if (g_overridden) {
    publish(filter, sink);
  } else {
    publish(g_installed_filter, g_installed_sink.load(std::memory_order_relaxed));
  }
}

}  // namespace detail

}  // namespace roomwell::logging
