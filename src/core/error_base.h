// ErrorBase: what every error type of the service offers.
//
// message() is the display text and never includes the causes; cause() is the next error in
// the chain (or null); log_form() is the variant or type name with its fields, as log lines
// and debug output show it. Root-cause messages reach HTTP clients, so no message may carry
// file paths, SQL text, URLs or secrets.
#pragma once

#include <string>

namespace vex {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string message() const = 0;
  virtual const ErrorBase* cause() const { return nullptr; }
  virtual std::string log_form() const = 0;
};

// The innermost error of the chain that starts at e.
inline const ErrorBase& root_cause(const ErrorBase& e) {
  const ErrorBase* cur = &e;
  while (const ErrorBase* next = cur->cause()) cur = next;
  return *cur;
}

}  // namespace vex
