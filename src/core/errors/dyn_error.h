// DynError: an error of a general facility (JSON reader, HTTP client, connection pool, the
// embedded engine, ...) carried inside a service error without core knowing its type.
//
// It is transparent in a chain of causes: its message, cause, log form and public form are
// those of the error it holds. An empty DynError stands for "no carried error".
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error_base.h"

namespace vex {

class DynError final : public ErrorBase {
 public:
  DynError() = default;
  template <class E>
    requires(std::is_base_of_v<ErrorBase, std::decay_t<E>> &&
             !std::is_same_v<std::decay_t<E>, DynError>)
  DynError(E&& e) : inner_(std::make_shared<const std::decay_t<E>>(std::forward<E>(e))) {}
  explicit DynError(std::shared_ptr<const ErrorBase> inner) : inner_(std::move(inner)) {}

  // A leaf error with a fixed text (which must hold no path, SQL or secret).
  static DynError msg(std::string message, std::string log_form = {});

  bool empty() const noexcept { return inner_ == nullptr; }
  const ErrorBase* get() const noexcept { return inner_.get(); }

  std::string message() const override {
    return inner_ ? inner_->message() : std::string("Unknown error");
  }
  const ErrorBase* cause() const override { return inner_ ? inner_->cause() : nullptr; }
  std::string log_form() const override {
    return inner_ ? inner_->log_form() : std::string("None");
  }
  bool cause_is_public() const override { return inner_ ? inner_->cause_is_public() : true; }
  std::string public_message() const override {
    return inner_ ? inner_->public_message() : message();
  }

 private:
  std::shared_ptr<const ErrorBase> inner_;
};

namespace detail {
class TextError final : public ErrorBase {
 public:
  TextError(std::string message, std::string log_form)
      : message_(std::move(message)), log_form_(std::move(log_form)) {}
  std::string message() const override { return message_; }
  std::string log_form() const override {
    return log_form_.empty() ? "\"" + message_ + "\"" : log_form_;
  }

 private:
  std::string message_;
  std::string log_form_;
};
}  // namespace detail

inline DynError DynError::msg(std::string message, std::string log_form) {
  return DynError(detail::TextError(std::move(message), std::move(log_form)));
}

}  // namespace vex
