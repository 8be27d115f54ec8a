#pragma once
// Where emitted events go: the installed pipeline's filter and sink, unless the test support
// library has put its own in their place.

#include "roomwell/logging/log.hpp"
#include "roomwell/logging/pipeline.hpp"

namespace roomwell::logging::detail {

// Receives every event that passes the filter, on the emitting thread.
class Sink {
 public:
  virtual void on_event(const Event& event) const = 0;

 protected:
  ~Sink() = default;
};

// The installed pipeline's sink; null before install_pipeline.
const Sink* installed_sink();

// From now on every event goes through `filter` and `sink` instead of the installed pipeline;
// two nulls bring the installed pipeline back. A thread may still be using the objects set
// before, so nothing given here may ever be freed.
void override_dispatch(const Filter* filter, const Sink* sink);

}  // namespace roomwell::logging::detail
