/*
 * Holds either a value or an error in one variant, with implicit constructors so that a function
 * can return a plain value or err(text) directly.
 */
#pragma once
// A value or an error: the failure-as-value type every module returns across its boundary.
#include <string>
#include <utility>
#include <variant>

namespace vl {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;
inline Err<std::string> err(std::string text) { return Err<std::string>{std::move(text)}; }

template <class T, class E = std::string>
class Result {
 public:
  // The alternative is picked by index, so T and E may be the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  // Tells success, not the value: a Result<bool> holding false still tests true.
  explicit operator bool() const { return ok(); }
  // Check ok() first; reading the side not held throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace vl
