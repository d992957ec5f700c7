// ErrorBase: what every error type of the service offers.
//
// message() is the display text and never includes the causes; cause() is the next error in
// the chain (or null); log_form() is the variant or type name with its fields, as log lines
// and debug output show it. Messages reach HTTP clients, so no message the service writes may
// carry file paths, SQL text, URLs or secrets.
//
// The errors of the service's own backends (the databases and the stores) are where clients
// stop reading: what lies below them comes from drivers and libraries that name hosts, ports,
// paths and buckets. Such an error says so with cause_is_public() and gives clients its fixed
// text; the log keeps the whole chain.
#pragma once

#include <string>

namespace vex {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string message() const = 0;
  virtual const ErrorBase* cause() const { return nullptr; }
  virtual std::string log_form() const = 0;
  // False when clients must not read past this error along the chain.
  virtual bool cause_is_public() const { return true; }
  // The text clients read when the part of the chain shown to them ends here.
  virtual std::string public_message() const { return message(); }
};

// The innermost error of the chain that starts at e.
inline const ErrorBase& root_cause(const ErrorBase& e) {
  const ErrorBase* cur = &e;
  while (const ErrorBase* next = cur->cause()) cur = next;
  return *cur;
}

// The last error of the chain from e that clients may read: the root cause, or the first
// backend failure on the way to it.
inline const ErrorBase& public_cause(const ErrorBase& e) {
  const ErrorBase* cur = &e;
  while (cur->cause_is_public()) {
    const ErrorBase* next = cur->cause();
    if (next == nullptr) break;
    cur = next;
  }
  return *cur;
}

}  // namespace vex
