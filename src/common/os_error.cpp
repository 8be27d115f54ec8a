/*
 * Turns error numbers and error codes into the display text, choosing by category. Codes of the
 * two standard categories carry an errno and get the numbered form, and IoFault codes go through a
 * category of their own.
 */
#include "roomwell/common/os_error.hpp"

#include <cstring>

namespace roomwell {

namespace {

class IoFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "roomwell.io"; }
  std::string message(int value) const override {
    switch (static_cast<IoFault>(value)) {
      case IoFault::InvalidUtf8: return "stream did not contain valid UTF-8";
      case IoFault::WriteZero: return "failed to write whole buffer";
    }
    return "unknown I/O fault";
  }
};

// Categories compare by address, so every IoFault code must refer to this one instance.
const std::error_category& io_fault_category() {
  static const IoFaultCategory category;
  return category;
}

}  // namespace

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may or may not be buf).
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Both are needed: write_all reports in the system category, ServiceError::io_errno in the
  // generic one.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::error_code make_error_code(IoFault fault) { return {static_cast<int>(fault), io_fault_category()}; }

}  // namespace roomwell
