#pragma once
// Parameters of the paged account and room lists (methods_paging.cpp).

#include "catalogue.hpp"

namespace roomwell::rpc::catalogue {

inline constexpr Param kFrom{"from", false};  // the previous page's `next`
inline constexpr Param kSearch{"search", false};
inline constexpr Param kAdmins{"admins", false};
inline constexpr Param kDeactivated{"deactivated", false};
inline constexpr Param kOrderBy{"order_by", false};
inline constexpr Param kDir{"dir", false};

inline constexpr Param kPageUsers[] = {kFrom, kLimit, kSearch, kAdmins, kDeactivated, kOrderBy, kDir, kProfile};
inline constexpr Param kPageRooms[] = {kFrom, kLimit, kSearch, kOrderBy, kDir, kProfile};

}  // namespace roomwell::rpc::catalogue
