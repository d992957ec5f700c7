// Errors of the byte-stream adapters.
#pragma once

#include <string>

#include "core/error_base.h"

namespace vex {

// A bounded stream delivered more bytes than its limit. The message's spelling is part of
// the service's stable output.
class LimitError final : public ErrorBase {
 public:
  std::string message() const override { return "Resonse body larger than size limit"; }
  std::string log_form() const override { return "LimitError"; }
};

// A stream did not finish within its deadline.
class TimeoutError final : public ErrorBase {
 public:
  std::string message() const override { return "Timeout in body"; }
  std::string log_form() const override { return "TimeoutError"; }
};

}  // namespace vex
