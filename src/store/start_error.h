// StartError: why a store could not be built at start-up. It carries the failing step's
// error (a StoreError, or the I/O error of creating the root directory) and the source
// location of that step. Its message, causes and log form are the carried error's; the log
// form adds the location.
#pragma once

#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error_base.h"
#include "core/errors/dyn_error.h"

namespace vex::store {

class StartError final : public ErrorBase {
 public:
  template <class E>
    requires std::is_base_of_v<ErrorBase, std::decay_t<E>>
  explicit StartError(E&& error, std::source_location loc = std::source_location::current())
      : error_(std::forward<E>(error)), loc_(loc) {}

  // The carried error when it is an E.
  template <class E>
  const E* get_if() const noexcept {
    return dynamic_cast<const E*>(error_.get());
  }
  const ErrorBase& error() const noexcept { return *error_.get(); }
  const std::source_location& location() const noexcept { return loc_; }

  std::string message() const override { return error_.message(); }
  const ErrorBase* cause() const override { return error_.cause(); }
  std::string log_form() const override {
    return error_.log_form() + " at " + loc_.file_name() + ":" + std::to_string(loc_.line());
  }

 private:
  DynError error_;
  std::source_location loc_;
};

}  // namespace vex::store
