// The coded data a picture's container carries, walked without decoding it: where a JPEG
// scan's entropy-coded bytes end, and the LZW codes of a GIF frame. The header reads it to
// count what the decoders would show, the metadata filters to keep what they would read:
// one reading serves both, so that what is counted is what is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vex::discover {

// From `at`, past a JPEG scan's entropy-coded data: to the first marker that is neither a
// stuffed zero nor a restart marker, at the first of the fill bytes before it; the end of
// `b` when none follows. Fill bytes before a stuffed zero or a restart marker are part of the
// data, as libjpeg and ffmpeg read them.
std::size_t jpeg_entropy_end(std::span<const std::byte> b, std::size_t at) noexcept;

// The codes of a GIF frame's LZW data, least significant bit first across its data
// sub-blocks. The width starts one bit past the code size and goes back there at each clear
// code; every code after the first since a clear adds a table entry, and the width grows
// with the table, up to 12 bits. Nothing is decoded and nothing allocated.
class GifLzwCodes {
 public:
  // `sub_blocks` from the size byte of the first sub-block; they end at an empty one or at
  // the end of the span.
  GifLzwCodes(std::uint32_t code_size, std::span<const std::byte> sub_blocks) noexcept
      : blocks_(sub_blocks),
        code_size_(code_size),
        clear_(1u << code_size),
        width_(code_size + 1),
        entries_(clear_ + 2) {}

  struct Code {
    std::uint32_t value;
    // The table's entries before this code, and whether it is the first since the start or
    // a clear code (which adds none).
    std::uint32_t entries;
    bool first;
  };

  // The next code; none once the data runs out, a code cut short by its end included.
  // Inline: the walkers take one for every few pixels.
  std::optional<Code> next() noexcept {
    if (held_ < width_) {
      refill();
      if (held_ < width_) return std::nullopt;
    }
    const Code code{static_cast<std::uint32_t>(bits_) & ((1u << width_) - 1), entries_, first_};
    bits_ >>= width_;
    held_ -= width_;
    if (code.value == clear_) {
      width_ = code_size_ + 1;
      entries_ = clear_ + 2;
      first_ = true;
    } else if (code.value != end()) {
      if (!first_ && entries_ < 4096 && ++entries_ == (1u << width_) && width_ < 12) ++width_;
      first_ = false;
    }
    return code;
  }

  std::uint32_t clear() const noexcept { return clear_; }
  std::uint32_t end() const noexcept { return clear_ + 1; }
  // The bits of data the codes given so far were read from.
  std::uint64_t bits_read() const noexcept { return 8 * bytes_read_ - held_; }

 private:
  // Takes data bytes into `bits_` while it has room for one, across sub-blocks.
  void refill() noexcept;

  std::span<const std::byte> blocks_;
  std::size_t at_ = 0;    // the next byte of `blocks_`
  std::size_t left_ = 0;  // the bytes of the current sub-block from `at_`
  std::uint64_t bytes_read_ = 0;
  std::uint64_t bits_ = 0;
  std::uint32_t held_ = 0;
  std::uint32_t code_size_, clear_, width_, entries_;
  bool first_ = true;
};

}  // namespace vex::discover
