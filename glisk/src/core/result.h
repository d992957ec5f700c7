// glisk Result<T>: a value or one `Error` (C++20 has no std::expected), with
//   GLISK_TRY(expr)              return the error of a failed Result<...>
//   GLISK_TRY_ASSIGN(lhs, expr)  lhs = value of expr, or return its error
// `Result<void>` carries success or an error; `ok()` makes a successful one.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/fatal.h"

namespace glisk {

// Index 0 of the variant holds the value and index 1 the error; construction by index keeps the
// two apart even when T could be built from an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(implicit)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)
  // Lets a function return something T can be built from, such as a plain integer for
  // Result<std::uint64_t>. The exclusions leave T, Error and Result itself to the other
  // constructors, so a returned Error is not turned into a value.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result>) && (!std::is_same_v<std::remove_cvref_t<U>, T>) &&
            (!std::is_same_v<std::remove_cvref_t<U>, Error>) && std::is_constructible_v<T, U&&>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT(implicit)

  bool is_ok() const { return v_.index() == 0; }
  bool is_err() const { return v_.index() == 1; }
  explicit operator bool() const { return is_ok(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { check_err(); return std::get<1>(v_); }
  Error&& error() && { check_err(); return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (v_.index() != 0) fatal(format("called `Result::unwrap()` on an `Err` value: {:?}", std::get<1>(v_)));
  }
  void check_err() const {
    if (v_.index() != 1) fatal("called `Result::unwrap_err()` on an `Ok` value");
  }
  std::variant<T, Error> v_;
};

// std::variant cannot hold void, so success is shown by the absence of an error, and a
// default-constructed object is a success.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT(implicit)

  bool is_ok() const { return !e_.has_value(); }
  bool is_err() const { return e_.has_value(); }
  explicit operator bool() const { return is_ok(); }
  void value() const {
    if (e_) fatal(format("called `Result::unwrap()` on an `Err` value: {:?}", *e_));
  }
  const Error& error() const& {
    if (!e_) fatal("called `Result::unwrap_err()` on an `Ok` value");
    return *e_;
  }
  Error&& error() && {
    if (!e_) fatal("called `Result::unwrap_err()` on an `Ok` value");
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return Result<void>(); }

}  // namespace glisk

#define GLISK_CONCAT_INNER(a, b) a##b
// The extra level makes the preprocessor expand __COUNTER__ to its number before ## pastes it;
// pasted directly, the name would hold the literal word.
#define GLISK_CONCAT(a, b) GLISK_CONCAT_INNER(a, b)

// The bare Error returned converts to whatever Result the enclosing function returns, so the value
// types need not match.
#define GLISK_TRY(expr)                                  \
  do {                                                   \
    auto&& glisk_try_r_ = (expr);                        \
    if (!glisk_try_r_.is_ok()) return std::move(glisk_try_r_).error(); \
  } while (0)

// Expands to three statements in the caller's scope, so that lhs may declare a variable used
// afterwards. It therefore cannot be the body of an unbraced if.
#define GLISK_TRY_ASSIGN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                     \
  if (!tmp.is_ok()) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()

// A fresh number per use gives each temporary its own name, so several uses fit in one scope.
#define GLISK_TRY_ASSIGN(lhs, expr) GLISK_TRY_ASSIGN_IMPL(GLISK_CONCAT(glisk_try_v_, __COUNTER__), lhs, expr)
