// Placeholder until the profile module lands.
#include "roomwell/profile/config.hpp"
#include "roomwell/profile/paths.hpp"
#include "roomwell/profile/profiles.hpp"
namespace roomwell::profile {
// The initialiser stops at the fourth field, so `admin_api` keeps its member default,
// AdminApi::None.
ProfileConfig implicit_profile() { return {"http://127.0.0.1:6167", "", "", std::nullopt}; }
ProfileTable load_profiles() { return {{"local", implicit_profile()}}; }
}
