#pragma once
// Operating-system error texts in the form every message of the service uses:
// the system's message, a blank, "(os error N)".

#include <string>
#include <system_error>

namespace roomwell {

// "Permission denied (os error 13)" for errno 13.
std::string os_error_text(int errno_value);

// The same for an error_code of the system or generic category; other categories (such as
// IoFault below) give their message alone.
std::string os_error_text(const std::error_code& ec);

// I/O failures that have no errno of their own. Their text carries no "(os error N)".
enum class IoFault {
  InvalidUtf8 = 1,  // "stream did not contain valid UTF-8"
  WriteZero = 2,    // "failed to write whole buffer": a write accepted no bytes
};

std::error_code make_error_code(IoFault fault);

}  // namespace roomwell

template <>
struct std::is_error_code_enum<roomwell::IoFault> : std::true_type {};
