#pragma once
// Whole-file reads for the profile and configuration files.

#include <filesystem>
#include <string>
#include <system_error>

#include "roomwell/common/result.hpp"

namespace roomwell::profile::detail {

// Reads the whole file as UTF-8 text. Fails with the system's error (EISDIR for a directory,
// EACCES, ...) or IoFault::InvalidUtf8. Blocking.
Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace roomwell::profile::detail
