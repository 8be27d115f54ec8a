/*
 * Registry of live connections, shared between threads under one mutex. add() hands out an Entry
 * whose destruction removes the registration, and stop() refuses newcomers and posts the stop call
 * to each member's executor.
 */
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "roomwell/http/server.hpp"

namespace roomwell::http {

ConnectionSet::Entry::Entry(Entry&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ConnectionSet::Entry& ConnectionSet::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // Gives up the registration held so far, which would otherwise stay and count towards the
    // limit.
    if (set_) set_->remove(id_);
    set_ = std::exchange(other.set_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ConnectionSet::Entry::~Entry() {
  if (set_) set_->remove(id_);
}

ConnectionSet::Entry ConnectionSet::add(boost::asio::any_io_executor executor, StopFn stop) {
  Entry entry;
  std::lock_guard lock(mutex_);
  // An empty Entry means refused; a max_ of 0 sets no limit.
  if (stopping_ || (max_ != 0 && members_.size() >= max_)) return entry;
  entry.id_ = next_id_++;
  members_.emplace(entry.id_, Member{std::move(executor), std::move(stop)});
  entry.set_ = shared_from_this();
  return entry;
}

void ConnectionSet::stop(bool force) {
  std::vector<Member> told;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    told.reserve(members_.size());
    // Copied, not moved, so a later stop(true) still reaches connections that outlast stop(false).
    for (const auto& [id, member] : members_) told.push_back(member);
  }
  // Each connection is told on its own thread; one that has ended meanwhile ignores it.
  for (auto& member : told) {
    boost::asio::post(member.executor, [stop = std::move(member.stop), force] { stop(force); });
  }
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

void ConnectionSet::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  members_.erase(id);
}

}  // namespace roomwell::http
