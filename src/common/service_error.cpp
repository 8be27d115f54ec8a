/*
 * Builds the two texts of a ServiceError from one table, indexed by the kind. display() joins
 * prefix and payload, debug() joins the variant name and the quoted payload. NotRunning and Io
 * leave the payload empty, so both methods treat them apart.
 */
#include "roomwell/common/service_error.hpp"

#include <iterator>

#include "roomwell/common/os_error.hpp"
#include "roomwell/common/text.hpp"

namespace roomwell {

namespace {

struct KindInfo {
  const char* name;
  const char* prefix;
};

// Indexed by ServiceError::Kind.
constexpr KindInfo kKinds[] = {
    {"Connection", "Connection failed: "},
    {"Rpc", "RPC error: "},
    {"NotRunning", "Matrix server not running"},
    {"Config", "Configuration error: "},
    {"MatrixApi", "Matrix API error: "},
    {"UserNotFound", "User not found: "},
    {"RoomNotFound", "Room not found: "},
    {"ProfileNotFound", "Profile not found: "},
    {"Io", "IO error: "},
    {"Json", "JSON error: "},
    {"Other", ""},
};
// Catches a missing or extra row only; keeping the rows in enum order is up to whoever edits
// either list.
static_assert(std::size(kKinds) == static_cast<std::size_t>(ServiceError::Kind::Other) + 1,
              "one entry per Kind, in declaration order");


}  // namespace

// Keeps just the code and leaves text_ empty, so payload() is empty for this kind.
ServiceError ServiceError::io(std::error_code ec) {
  ServiceError e{Kind::Io, {}};
  e.io_ = ec;
  return e;
}

std::string ServiceError::display() const {
  const auto& info = kKinds[static_cast<int>(kind_)];
  // NotRunning has its whole message in the prefix; Other has an empty prefix, so its text stands
  // alone.
  switch (kind_) {
    case Kind::NotRunning: return info.prefix;
    case Kind::Io: return std::string(info.prefix) + os_error_text(io_);
    default: return info.prefix + text_;
  }
}

std::string ServiceError::debug() const {
  const auto& info = kKinds[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::NotRunning: return info.name;
    case Kind::Io: return std::string(info.name) + "(" + debug_quoted(os_error_text(io_)) + ")";
    default: return std::string(info.name) + "(" + debug_quoted(text_) + ")";
  }
}

}  // namespace roomwell
