// Reloading the profile table: read the directory, compare, install, retire the clients of what
// changed.

#include "roomwell/rpc/service_state.hpp"

#include <algorithm>

#include "roomwell/common/text.hpp"
#include "roomwell/logging/log.hpp"

namespace roomwell::rpc {

namespace {

// ["a", "b"], each name quoted and escaped so a file name cannot forge the line.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(names[i]);
  }
  out += ']';
  return out;
}

}  // namespace

ProfileChanges reload_profiles(const ServiceState& state) {
  ProfileStore& store = state.profile_store();
  std::lock_guard reload(store.reload_mutex());
  // The WARN lines of files that no longer load are written here; their profiles count as removed.
  profile::ProfileTable fresh = profile::load_profiles(profile::LoadNotes::WarningsOnly);
  const profile::ProfileView before = store.current();

  ProfileChanges changes;
  for (const auto& [name, config] : fresh) {
    auto old = before.find(name);
    if (old == before.end()) {
      changes.added.push_back(name);
    } else if (!(old->second == config)) {
      changes.changed.push_back(name);
    }
  }
  for (const auto& entry : before) {
    if (!fresh.contains(entry.first)) changes.removed.push_back(entry.first);
  }
  std::sort(changes.added.begin(), changes.added.end());
  std::sort(changes.removed.begin(), changes.removed.end());
  std::sort(changes.changed.begin(), changes.changed.end());

  const profile::ProfileView after = store.replace(std::move(fresh));
  std::vector<std::string> gone = changes.removed;
  gone.insert(gone.end(), changes.changed.begin(), changes.changed.end());
  state.clients.retire(gone, after.generation());

  logging::info(logging::targets::kProfile, "Reloaded profiles: " + std::to_string(after.size()) + " loaded; added " +
                                                name_list(changes.added) + ", removed " + name_list(changes.removed) +
                                                ", changed " + name_list(changes.changed));
  return changes;
}

}  // namespace roomwell::rpc
