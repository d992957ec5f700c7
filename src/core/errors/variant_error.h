// VariantError: the shape shared by the service's error enumerations.
//
// An enumeration is a std::variant of one struct per variant, in declaration order. Each
// struct names itself and its message:
//   static constexpr std::string_view name = "Timeout";
//   static constexpr std::string_view msg = "...";   or   std::string message() const;
// A struct that carries an error holds it in a member `error`, which is the variant's cause
// unless the struct sets `static constexpr bool no_cause = true;`. A struct that carries
// other data may give `std::string fields() const` for its log form. An empty DynError
// carried as `error` counts as no cause.
//
// The log form is the variant name, followed by the carried error's (or the fields') log
// form in parentheses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error_base.h"
#include "core/errors/dyn_error.h"

namespace vex {

namespace detail {

template <class V>
std::string variant_message(const V& v) {
  if constexpr (requires { V::msg; }) {
    return std::string(V::msg);
  } else {
    return v.message();
  }
}

template <class V>
const ErrorBase* variant_cause(const V& v) {
  if constexpr (requires { v.error; }) {
    if constexpr (requires { V::no_cause; }) {
      return nullptr;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(v.error)>, DynError>) {
      return v.error.empty() ? nullptr : &v.error;
    } else {
      return &v.error;
    }
  } else {
    return nullptr;
  }
}

template <class V>
std::string variant_log_form(const V& v) {
  std::string out(V::name);
  if constexpr (requires { v.error; }) {
    out += '(';
    out += v.error.log_form();
    out += ')';
  } else if constexpr (requires { v.fields(); }) {
    out += '(';
    out += v.fields();
    out += ')';
  }
  return out;
}

}  // namespace detail

template <class... Vs>
class VariantError : public ErrorBase {
 public:
  using Variant = std::variant<Vs...>;

  VariantError() = default;
  template <class V>
    requires(std::is_same_v<std::decay_t<V>, Vs> || ...)
  VariantError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& variant() const noexcept { return v_; }
  // The variant's position in declaration order.
  std::size_t index() const noexcept { return v_.index(); }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  template <class V>
  V* get_if() noexcept {
    return std::get_if<V>(&v_);
  }
  std::string_view variant_name() const noexcept {
    return std::visit([](const auto& x) -> std::string_view { return x.name; }, v_);
  }

  std::string message() const override {
    return std::visit([](const auto& x) { return detail::variant_message(x); }, v_);
  }
  const ErrorBase* cause() const override {
    return std::visit([](const auto& x) { return detail::variant_cause(x); }, v_);
  }
  std::string log_form() const override {
    return std::visit([](const auto& x) { return detail::variant_log_form(x); }, v_);
  }

 protected:
  Variant v_;
};

// Overload set for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace vex
