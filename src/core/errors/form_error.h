// FormError: the multipart-form machinery failed. It keeps its own chain of causes; the
// innermost cause's message is what the client reads.
#pragma once

#include <string>

#include "core/errors/dyn_error.h"

namespace vex {

class FormError final : public ErrorBase {
 public:
  FormError() = default;
  explicit FormError(std::string message, DynError cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string message() const override { return message_.empty() ? "Form error" : message_; }
  const ErrorBase* cause() const override { return cause_.empty() ? nullptr : &cause_; }
  std::string log_form() const override {
    std::string out = "FormError(\"" + message() + "\"";
    if (!cause_.empty()) out += ", " + cause_.log_form();
    return out + ")";
  }

 private:
  std::string message_;
  DynError cause_;
};

}  // namespace vex
