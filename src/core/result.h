// Result<T, E>: a value or an error, the return type of every fallible operation.
//
// The subset of std::expected (C++23) that the service uses, so it can be swapped for the
// standard type once the toolchain has it. Errors are values: nothing here throws on the
// happy path, and value() on an error is a programming fault (it terminates).
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace vex {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_default_constructible_v<U>, int> = 0>
  Result() : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<E, U&&>, int> = 0>
  Result(Unexpected<U> e) : v_(std::in_place_index<1>, std::move(e).error()) {}
  template <class U, std::enable_if_t<!std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          std::is_constructible_v<T, U&&>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Converts the error with f, keeping the value.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (has_value()) return std::get<0>(std::move(v_));
    return Err(std::forward<F>(f)(std::get<1>(std::move(v_))));
  }

 private:
  void check() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class U, std::enable_if_t<std::is_constructible_v<E, U&&>, int> = 0>
  Result(Unexpected<U> e) : failed_(true), error_(std::move(e).error()) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (failed_) std::abort();
  }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

  template <class F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (has_value()) return {};
    return Err(std::forward<F>(f)(std::move(error_)));
  }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace vex

// Early return of the error of a Result expression; in a coroutine use VEX_CO_TRY.
// The value is available through the named variable:
//   VEX_TRY_ASSIGN(auto hash, Hash::from_bytes(b));
#define VEX_CONCAT_INNER(a, b) a##b
#define VEX_CONCAT(a, b) VEX_CONCAT_INNER(a, b)

#define VEX_TRY(expr)                                             \
  do {                                                            \
    auto&& vex_try_r_ = (expr);                                   \
    if (!vex_try_r_.has_value())                                  \
      return ::vex::Err(std::move(vex_try_r_).error());           \
  } while (0)

#define VEX_CO_TRY(expr)                                          \
  do {                                                            \
    auto&& vex_try_r_ = (expr);                                   \
    if (!vex_try_r_.has_value())                                  \
      co_return ::vex::Err(std::move(vex_try_r_).error());        \
  } while (0)

#define VEX_TRY_ASSIGN_IMPL(tmp, decl, expr, ret)                 \
  auto tmp = (expr);                                              \
  if (!tmp.has_value()) ret ::vex::Err(std::move(tmp).error());   \
  decl = std::move(tmp).value()

#define VEX_TRY_ASSIGN(decl, expr) \
  VEX_TRY_ASSIGN_IMPL(VEX_CONCAT(vex_try_tmp_, __LINE__), decl, expr, return)
#define VEX_CO_TRY_ASSIGN(decl, expr) \
  VEX_TRY_ASSIGN_IMPL(VEX_CONCAT(vex_try_tmp_, __LINE__), decl, expr, co_return)
