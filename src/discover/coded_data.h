// The coded data a picture's container carries, walked without decoding it: where a JPEG
// scan's entropy-coded bytes end. The header reads it to count what the decoders would show,
// the metadata filters to keep what they would read: one reading serves both, so that what
// is counted is what is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vex::discover {

// From `at`, past a JPEG scan's entropy-coded data: to the first marker that is neither a
// stuffed zero nor a restart marker, at the first of the fill bytes before it; the end of
// `b` when none follows. Fill bytes before a stuffed zero or a restart marker are part of the
// data, as libjpeg and ffmpeg read them.
std::size_t jpeg_entropy_end(std::span<const std::byte> b, std::size_t at) noexcept;

}  // namespace vex::discover
