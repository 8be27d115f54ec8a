#pragma once
// The method tables of the parts beyond the base methods, each defined in its own file and listed
// once in methods.cpp (all_methods), in the order the published document lists them.

#include <span>

#include "methods.hpp"

namespace roomwell::rpc {

// Each part declares its table here.
std::span<const MethodEntry> moderation_methods();  // methods_moderation.cpp

std::span<const MethodEntry> paging_methods();  // methods_paging.cpp
std::span<const MethodEntry> profile_methods();  // methods_profiles.cpp: reload_profiles
std::span<const MethodEntry> account_methods();  // methods_accounts.cpp
std::span<const MethodEntry> media_methods();    // methods_media.cpp
std::span<const MethodEntry> audit_methods();  // methods_audit.cpp

}  // namespace roomwell::rpc
