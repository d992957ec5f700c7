// glisk key heads: the first eight bytes of each key of a sorted key array, packed as
// big-endian words in one compact array beside it. A search compares words over a few
// cache lines and reads a key itself only where its head ties with the probe's, instead
// of following every key it bisects. A leaf's few heads sit inside the object itself, so
// that they arrive with whatever holds it, not one pointer further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/ivec.h"

namespace glisk {

class KeyHeads {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 16;

  KeyHeads() = default;
  explicit KeyHeads(std::span<const IVec> keys);
  KeyHeads(KeyHeads&& o) noexcept;
  KeyHeads& operator=(KeyHeads&& o) noexcept;

  // Whether these heads describe `keys` (built from them and neither grew nor shrank).
  bool covers(std::span<const IVec> keys) const noexcept { return size_ == keys.size(); }
  bool empty() const noexcept { return size_ == 0; }
  // Bytes held outside the object (a node with more keys than fit inline).
  std::size_t heap_bytes() const noexcept { return size_ > INLINE_CAPACITY ? size_ * sizeof(std::uint64_t) : 0; }

  // First position whose key is >= probe (keys.size() when none).
  std::size_t lower_bound(std::span<const IVec> keys, std::span<const std::uint8_t> probe) const noexcept {
    return bound(keys, probe, false);
  }
  // First position whose key is > probe (keys.size() when none).
  std::size_t upper_bound(std::span<const IVec> keys, std::span<const std::uint8_t> probe) const noexcept {
    return bound(keys, probe, true);
  }

  // Big-endian word of the first eight bytes, zero-padded: word order is byte order
  // whenever two words differ.
  static std::uint64_t head_of(std::span<const std::uint8_t> key) noexcept;

  // The heads of a copy of the keys these heads cover with `key` put in at `pos`, put over
  // the key at `pos` (`replace`), or that key taken out (`key` none): the words are copied
  // instead of read again from every key.
  KeyHeads edited(std::size_t pos, std::optional<std::span<const std::uint8_t>> key, bool replace) const;
  // The same heads, for a copy of the keys.
  KeyHeads copy() const;

 private:
  std::size_t bound(std::span<const IVec> keys, std::span<const std::uint8_t> probe, bool past_equal) const noexcept;
  const std::uint64_t* words() const noexcept { return size_ <= INLINE_CAPACITY ? inline_ : heap_.get(); }

  std::size_t size_ = 0;
  std::unique_ptr<std::uint64_t[]> heap_;
  std::uint64_t inline_[INLINE_CAPACITY];
};

}  // namespace glisk
