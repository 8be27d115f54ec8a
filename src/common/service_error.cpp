#include "roomwell/common/service_error.hpp"

#include <cstdio>
#include <iterator>

#include "roomwell/common/os_error.hpp"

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
static_assert(std::size(kKinds) == static_cast<std::size_t>(ServiceError::Kind::Other) + 1,
              "one entry per Kind, in declaration order");

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

ServiceError ServiceError::io(std::error_code ec) {
  ServiceError e{Kind::Io, {}};
  e.io_ = ec;
  return e;
}

std::string ServiceError::display() const {
  const auto& info = kKinds[static_cast<int>(kind_)];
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
    case Kind::Io: return std::string(info.name) + "(" + quoted(os_error_text(io_)) + ")";
    default: return std::string(info.name) + "(" + quoted(text_) + ")";
  }
}

}  // namespace roomwell
