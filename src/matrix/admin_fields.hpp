#pragma once
// Private: reading members of administration-API records into the service's answers. A member
// the homeserver sent in another type than documented, or left out, becomes null; paging stops on
// an end the homeserver cannot stretch.

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "request.hpp"

namespace roomwell::matrix::fields {

inline const std::string kAdminV1 = "/_synapse/admin/v1";
inline const std::string kAdminV2 = "/_synapse/admin/v2";

// A flag: a boolean, or 0/1 as some server versions send; anything else is false.
inline bool flag(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* value = member(record, key);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() == 1;
  return false;
}

// An integer within int64 as it is, else none.
inline std::optional<std::int64_t> integer(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* value = member(record, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

inline nlohmann::json integer_or_null(const nlohmann::json& record, std::string_view key) {
  auto v = integer(record, key);
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

inline nlohmann::json text_or_null(const nlohmann::json& record, std::string_view key) {
  const std::string* s = string_member(record, key);
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// The array member `key`, or an empty one.
inline const nlohmann::json& array_member(const nlohmann::json& record, std::string_view key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const nlohmann::json* value = member(record, key);
  return value != nullptr && value->is_array() ? *value : kEmpty;
}

// A page token (string or integer) as the next request's `from`, or none at the end.
inline std::optional<std::string> page_token(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* value = member(body, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

// Paging of a listing read whole: it ends on a missing token or an empty page; a token seen
// before or more pages than any listing needs is the homeserver's fault, not the end.
class Pager {
 public:
  static constexpr std::size_t kMaxPages = 10000;

  explicit Pager(std::string what) : what_(std::move(what)) {}

  // The next `from`, none at the end, or the error.
  SResult<std::optional<std::string>> next(const nlohmann::json& body, std::string_view key, std::size_t page_size) {
    auto token = page_token(body, key);
    if (!token || page_size == 0) return std::optional<std::string>();
    if (!seen_.insert(*token).second || seen_.size() > kMaxPages) {
      return ServiceError::matrix_api("the homeserver's paging did not end (" + what_ + ")");
    }
    return token;
  }

 private:
  std::string what_;
  std::set<std::string> seen_;
};

}  // namespace roomwell::matrix::fields
