#pragma once
// Operating-system error texts in the form every message of the service uses:
// the system's message, a blank, "(os error N)".

#include <string>
#include <system_error>

namespace roomwell {

// "Permission denied (os error 13)" for errno 13.
std::string os_error_text(int errno_value);

// The same for an error_code of the system or generic category; other categories give their message alone.
std::string os_error_text(const std::error_code& ec);

}  // namespace roomwell
