// repo_04::GliskError: reading the previous major version's database failed.
#pragma once

#include <string_view>

#include "core/errors/dyn_error.h"
#include "core/errors/variant_error.h"

namespace vex::repo_04 {

namespace glisk_err {
struct Glisk {
  static constexpr std::string_view name = "Glisk";
  static constexpr std::string_view msg = "Error in database";
  DynError error;
};
struct Details {
  static constexpr std::string_view name = "Details";
  static constexpr std::string_view msg = "Invalid details json";
  DynError error;
};
struct Panic {
  static constexpr std::string_view name = "Panic";
  static constexpr std::string_view msg = "Operation panicked";
};
struct Utf8 {
  static constexpr std::string_view name = "Utf8";
  static constexpr std::string_view msg = "Error reading string";
  DynError error;
};
}  // namespace glisk_err

class GliskError final : public VariantError<glisk_err::Glisk, glisk_err::Details,
                                             glisk_err::Panic, glisk_err::Utf8> {
 public:
  using Glisk = glisk_err::Glisk;
  using Details = glisk_err::Details;
  using Panic = glisk_err::Panic;
  using Utf8 = glisk_err::Utf8;
  using VariantError::VariantError;
  // A database failure: clients read its fixed text, never the engine's detail below it.
  bool cause_is_public() const override { return false; }
};

}  // namespace vex::repo_04

namespace vex {
using Repo04Error = repo_04::GliskError;
}  // namespace vex
