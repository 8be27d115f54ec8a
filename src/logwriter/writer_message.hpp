#pragma once
// What the writer thread is told to do. The queue stores Write and Flush entries as bytes in
// chunks (see message_queue.hpp); the writer sees them as these views, valid while it handles
// the batch they came in.

#include <future>
#include <string_view>
#include <variant>

namespace roomwell::logwriter::detail {

struct WriteMessage {
  std::string_view path;
  std::string_view line;
};
struct FlushMessage {};
// Write everything queued, flush, then fulfil `reply` and stop.
struct ShutdownMessage {
  std::promise<void>* reply;
};

using WriterMessage = std::variant<WriteMessage, FlushMessage, ShutdownMessage>;

}  // namespace roomwell::logwriter::detail
