// Temporary stand-in until the pipeline lands: INFO and above of the service's targets to the console.
#include "roomwell/logging/log.hpp"

#include <atomic>
#include <cstdio>

#include "roomwell/logging/test_capture.hpp"

namespace roomwell::logging {

namespace {
std::atomic<LogCapture*> g_capture{nullptr};
}

std::string_view level_name(Level level) {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return kNames[static_cast<int>(level)];
}

bool enabled(Level level, std::string_view target) {
  if (g_capture.load()) return true;
  return level >= Level::Info && target.starts_with("tavro_roomwell_server");
}

void emit(Level level, std::string_view target, std::string_view message) {
  static const std::vector<Field> kNone;
  emit(level, target, message, kNone);
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  if (!enabled(level, target)) return;
  std::string line = "[" + std::string(level_name(level)) + "] " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), level >= Level::Warn ? stderr : stdout);
  if (auto* c = g_capture.load()) c->record(Event{level, target, message, &fields});
}

LogCapture::LogCapture(std::string_view) { g_capture.store(this); }
LogCapture::~LogCapture() { g_capture.store(nullptr); }
std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<CapturedEvent> LogCapture::find(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_)
    if (e.message.find(needle) != std::string::npos) out.push_back(e);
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
