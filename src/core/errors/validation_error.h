// ValidationError: an upload broke one of the configured limits.
#pragma once

#include <string_view>

#include "core/errors/variant_error.h"

namespace vex {

namespace validation_err {
// #Name turns the struct's own name into its log name, so the two cannot drift apart. The structs
// carry no data, so a ValidationError has no cause and logs as the bare name, for example Empty.
#define VEX_VALIDATION_VARIANT(Name, text)                \
  struct Name {                                           \
    static constexpr std::string_view name = #Name;       \
    static constexpr std::string_view msg = text;         \
  };
VEX_VALIDATION_VARIANT(Width, "Too wide")
VEX_VALIDATION_VARIANT(Height, "Too tall")
VEX_VALIDATION_VARIANT(Area, "Too many pixels")
VEX_VALIDATION_VARIANT(Frames, "Too many frames")
VEX_VALIDATION_VARIANT(Empty, "Uploaded file is empty")
VEX_VALIDATION_VARIANT(Filesize, "Filesize too large")
VEX_VALIDATION_VARIANT(VideoDisabled, "Video is disabled")
#undef VEX_VALIDATION_VARIANT
}  // namespace validation_err

// The order of the list fixes what index() returns: Width is 0 and VideoDisabled is 6. Width is
// also what a default-constructed ValidationError holds, so reordering changes both.
class ValidationError final
    : public VariantError<validation_err::Width, validation_err::Height, validation_err::Area,
                          validation_err::Frames, validation_err::Empty,
                          validation_err::Filesize, validation_err::VideoDisabled> {
 public:
  using Width = validation_err::Width;
  using Height = validation_err::Height;
  using Area = validation_err::Area;
  using Frames = validation_err::Frames;
  using Empty = validation_err::Empty;
  using Filesize = validation_err::Filesize;
  using VideoDisabled = validation_err::VideoDisabled;
  using VariantError::VariantError;
};

}  // namespace vex
