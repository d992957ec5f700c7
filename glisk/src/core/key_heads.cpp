#include "core/key_heads.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace glisk {

std::uint64_t KeyHeads::head_of(std::span<const std::uint8_t> key) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, key.data(), key.size() < 8 ? key.size() : 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

KeyHeads::KeyHeads(std::span<const IVec> keys) : size_(keys.size()) {
  std::uint64_t* out = inline_;
  if (size_ > INLINE_CAPACITY) {
    heap_ = std::make_unique_for_overwrite<std::uint64_t[]>(size_);
    out = heap_.get();
  }
  for (std::size_t i = 0; i < size_; ++i) out[i] = head_of(keys[i].as_ref());
}

KeyHeads::KeyHeads(KeyHeads&& o) noexcept { *this = std::move(o); }

KeyHeads& KeyHeads::operator=(KeyHeads&& o) noexcept {
  if (this != &o) {
    size_ = o.size_;
    heap_ = std::move(o.heap_);
    if (size_ <= INLINE_CAPACITY) std::memcpy(inline_, o.inline_, size_ * sizeof(std::uint64_t));
    o.size_ = 0;
  }
  return *this;
}

// A head below the probe's means a key below the probe (a zero pad stands for a key that
// ended, and a key that ends first is the smaller); above means above. Only the run of
// equal heads needs the keys.
std::size_t KeyHeads::bound(std::span<const IVec> keys, std::span<const std::uint8_t> probe, bool past_equal) const noexcept {
  std::uint64_t h = head_of(probe);
  const std::uint64_t* w = words();
  auto run = std::equal_range(w, w + size_, h);
  std::size_t a = static_cast<std::size_t>(run.first - w);
  std::size_t b = static_cast<std::size_t>(run.second - w);
  while (a < b) {
    std::size_t mid = a + (b - a) / 2;
    auto c = IVec::compare(keys[mid].as_ref(), probe);
    if (c < 0 || (past_equal && c == 0)) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a;
}

}  // namespace glisk
