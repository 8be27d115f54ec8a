#pragma once
// Connection profiles: one TOML file per homeserver in profile_dir(), read at start-up and again
// whenever the service is asked to reload them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace roomwell::profile {

// Which homeserver administration API a profile's methods use; None keeps the client API alone.
enum class AdminApi { None, Synapse };

struct ProfileConfig {
  std::string server_url;
  std::string username;
  std::string password;
  std::optional<std::string> registration_token;
  AdminApi admin_api = AdminApi::None;  // key `admin_api`: absent, or "synapse"

  bool operator==(const ProfileConfig&) const = default;
};

// The key's value as written in a profile file: "synapse", or nothing for AdminApi::None.
std::optional<std::string> admin_api_name(AdminApi api);

using ProfileTable = std::unordered_map<std::string, ProfileConfig>;

// One version of the profile table, shared and never changed: whoever holds a view keeps its
// table alive, so a reload cannot pull a profile from under a call that is still using it.
// Reads like the table itself (find, at, begin, end, size).
class ProfileView {
 public:
  using const_iterator = ProfileTable::const_iterator;

  ProfileView() : ProfileView(ProfileTable{}) {}
  // `generation` orders the versions: a reload's table has a higher one than every earlier table.
  explicit ProfileView(ProfileTable table, std::uint64_t generation = 0)
      : table_(std::make_shared<const ProfileTable>(std::move(table))), generation_(generation) {}

  const ProfileTable& table() const { return *table_; }
  std::uint64_t generation() const { return generation_; }

  const_iterator find(const std::string& name) const { return table_->find(name); }
  const ProfileConfig& at(const std::string& name) const { return table_->at(name); }
  bool contains(const std::string& name) const { return table_->contains(name); }
  std::size_t count(const std::string& name) const { return table_->count(name); }
  const_iterator begin() const { return table_->begin(); }
  const_iterator end() const { return table_->end(); }
  std::size_t size() const { return table_->size(); }
  bool empty() const { return table_->empty(); }

 private:
  std::shared_ptr<const ProfileTable> table_;
  std::uint64_t generation_ = 0;
};

// The profile used when no profile file loads: "local" at http://127.0.0.1:6167, no credentials.
ProfileConfig implicit_profile();

// What load_profiles logs beside its WARN lines: at start-up a line per loaded profile; a reload
// logs its own summary instead.
enum class LoadNotes { All, WarningsOnly };

// Reads every *.toml entry of profile_dir(); unreadable or invalid files are logged (WARN, never
// quoting file text) and skipped. Never empty: falls back to the implicit "local" profile.
// Blocking file work: call it off the I/O threads.
ProfileTable load_profiles(LoadNotes notes = LoadNotes::All);

// Whether a profile called `name` would be loaded from the file `name` + ".toml" under that very
// name: not empty, valid UTF-8 without control characters or '/', not starting with '.', and at
// most 200 bytes (the file name must fit the file system's limit).
bool loadable_profile_name(const std::string& name);

}  // namespace roomwell::profile
