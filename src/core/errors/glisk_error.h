// GliskError: the embedded-engine repository failed.
#pragma once

#include <string_view>

#include "core/errors/dyn_error.h"
#include "core/errors/variant_error.h"

namespace vex {

namespace glisk_err {
// Carries the engine's own error.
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
struct UploadResult {
  static constexpr std::string_view name = "UploadResult";
  static constexpr std::string_view msg = "Invalid upload result json";
  DynError error;
};
struct VariantKey {
  static constexpr std::string_view name = "VariantKey";
  static constexpr std::string_view msg = "Error parsing variant key";
  DynError error;
};
struct Utf8 {
  static constexpr std::string_view name = "Utf8";
  static constexpr std::string_view msg = "Invalid string data in db";
  DynError error;
};
struct Job {
  static constexpr std::string_view name = "Job";
  static constexpr std::string_view msg = "Invalid job json";
  DynError error;
};
struct Panic {
  static constexpr std::string_view name = "Panic";
  static constexpr std::string_view msg = "Operation panicked";
};
struct Conflict {
  static constexpr std::string_view name = "Conflict";
  static constexpr std::string_view msg = "Another process updated this value before us";
};
}  // namespace glisk_err

class GliskError final
    : public VariantError<glisk_err::Glisk, glisk_err::Details, glisk_err::UploadResult,
                          glisk_err::VariantKey, glisk_err::Utf8, glisk_err::Job,
                          glisk_err::Panic, glisk_err::Conflict> {
 public:
  using Glisk = glisk_err::Glisk;
  using Details = glisk_err::Details;
  using UploadResult = glisk_err::UploadResult;
  using VariantKey = glisk_err::VariantKey;
  using Utf8 = glisk_err::Utf8;
  using Job = glisk_err::Job;
  using Panic = glisk_err::Panic;
  using Conflict = glisk_err::Conflict;
  using VariantError::VariantError;
  // A database failure: clients read its fixed text, never the engine's detail below it.
  bool cause_is_public() const override { return false; }
};

}  // namespace vex
