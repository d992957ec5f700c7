// What a JPEG XL keeps of its container, and what its codestream says of its colours.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// Whether a JPEG XL codestream (bare, or in a container's codestream boxes) describes its
// colours by an ICC profile, which it carries compressed inside the codestream, out of reach
// of any box filter.
bool jxl_has_icc_profile(std::string_view bytes);

// A JPEG XL container keeps its signature, "ftyp", "jxll", the codestream ("jxlc", "jxlp")
// and its frame index ("jxli"); a bare codestream, which has no room for metadata, is
// returned as it is. None when the boxes do not add up to the file.
std::optional<Bytes> keep_jxl_codestream(Bytes bytes);

// Whether a JPEG XL container (by its signature, or the first bytes of it) is whole: its
// boxes add up to the file and hold a codestream. ffprobe spins until its time-out on one cut
// short. Any other file passes: the tools judge it.
bool jxl_container_whole(std::string_view bytes);

}  // namespace vex::validate
