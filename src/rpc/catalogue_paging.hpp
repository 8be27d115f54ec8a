#pragma once
// Parameters of the paged account and room lists (methods_paging.cpp).

#include "catalogue.hpp"

namespace roomwell::rpc::catalogue {

inline constexpr Param kAdmins{"admins", false};
inline constexpr Param kDeactivated{"deactivated", false};

inline constexpr Param kPageUsers[] = {kFrom, kLimit, kSearch, kAdmins, kDeactivated, kOrderBy, kDir, kProfile};
inline constexpr Param kPageRooms[] = {kFrom, kLimit, kSearch, kOrderBy, kDir, kProfile};

}  // namespace roomwell::rpc::catalogue
