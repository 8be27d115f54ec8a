/*
 * Both forms of Result answer the same ok() and error() calls, so callers test a void result like
 * any other. The general form keeps one variant whose index is the state, while the void form
 * keeps an error beside a flag. Callers check ok() first, since value() and error() assert the
 * side they read.
 */
#pragma once
// A value or an error; the service's errors travel as values, never as exceptions.

#include <cassert>
#include <utility>
#include <variant>

namespace roomwell {

// Marks a value as the error side, so a return does not depend on whether it also converts to T.
template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<E> fail(E e) {
  return Unexpected<E>{std::move(e)};
}

template <typename T, typename E>
class Result {
 public:
  // The index picks the side by position, value 0 and error 1, which is what ok() reads.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class Result<void, E> {
 public:
  // A plain `return {};` means success.
  Result() = default;
  Result(E error) : e_(std::move(error)), failed_(true) {}  // NOLINT
  Result(Unexpected<E> u) : e_(std::move(u.error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return e_; }
  const E& error() const& { assert(failed_); return e_; }
  E&& error() && { assert(failed_); return std::move(e_); }

 private:
  // Present even on success, so E must be default-constructible here.
  E e_{};
  bool failed_ = false;
};

}  // namespace roomwell
