// DiscoverError: media discovery could not make sense of the upload.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/variant_error.h"

namespace vex {

namespace discover_err {
struct NoFrames {
  static constexpr std::string_view name = "NoFrames";
  static constexpr std::string_view msg = "No frames in uploaded media";
};
struct FormatMismatch {
  static constexpr std::string_view name = "FormatMismatch";
  static constexpr std::string_view msg = "Not all frames have same image format";
};
struct UnsupportedFileType {
  static constexpr std::string_view name = "UnsupportedFileType";
  std::string type;
  std::string message() const { return "Input file type " + type + " is unsupported"; }
  std::string fields() const { return "\"" + type + "\""; }
};
}  // namespace discover_err

class DiscoverError final : public VariantError<discover_err::NoFrames,
                                                discover_err::FormatMismatch,
                                                discover_err::UnsupportedFileType> {
 public:
  using NoFrames = discover_err::NoFrames;
  using FormatMismatch = discover_err::FormatMismatch;
  using UnsupportedFileType = discover_err::UnsupportedFileType;
  using VariantError::VariantError;
};

}  // namespace vex
