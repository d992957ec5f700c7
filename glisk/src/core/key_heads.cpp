#include "core/key_heads.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace glisk {

std::uint64_t KeyHeads::head_of(std::span<const std::uint8_t> key) noexcept {
  std::uint64_t w = 0;
  // Most keys have eight bytes or more: one fixed load.
  if (key.size() >= 8) {
    std::memcpy(&w, key.data(), 8);
  } else if (!key.empty()) {
    std::memcpy(&w, key.data(), key.size());
  }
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

KeyHeads KeyHeads::edited(std::size_t pos, std::optional<std::span<const std::uint8_t>> key, bool replace) const {
  KeyHeads out;
  std::size_t keep = key && !replace ? pos : pos + 1;  // first old word after the edited one
  out.size_ = key ? (replace ? size_ : size_ + 1) : size_ - 1;
  std::uint64_t* w = out.inline_;
  if (out.size_ > INLINE_CAPACITY) {
    out.heap_ = std::make_unique_for_overwrite<std::uint64_t[]>(out.size_);
    w = out.heap_.get();
  }
  const std::uint64_t* from = words();
  std::memcpy(w, from, pos * sizeof(std::uint64_t));
  std::size_t at = pos;
  if (key) w[at++] = head_of(*key);
  std::memcpy(w + at, from + keep, (size_ - keep) * sizeof(std::uint64_t));
  return out;
}

KeyHeads KeyHeads::copy() const {
  KeyHeads out;
  out.size_ = size_;
  std::uint64_t* w = out.inline_;
  if (size_ > INLINE_CAPACITY) {
    out.heap_ = std::make_unique_for_overwrite<std::uint64_t[]>(size_);
    w = out.heap_.get();
  }
  std::memcpy(w, words(), size_ * sizeof(std::uint64_t));
  return out;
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

namespace {
// First position in w[0, n) whose word is >= h (> h with `PastEqual`). No branch
// depends on the words (the step is masked in): a probe of random keys would mispredict
// half of them.
template <bool PastEqual>
std::size_t word_bound(const std::uint64_t* w, std::size_t n, std::uint64_t h) noexcept {
  if (n == 0) return 0;
  const std::uint64_t* base = w;
  while (n > 1) {
    std::size_t half = n / 2;
    std::uint64_t x = base[half - 1];
    std::size_t right = PastEqual ? (x <= h) : (x < h);
    base += half & (std::size_t{0} - right);
    n -= half;
  }
  std::size_t last = PastEqual ? (*base <= h) : (*base < h);
  return static_cast<std::size_t>(base - w) + last;
}
}  // namespace

// A head below the probe's means a key below the probe (a zero pad stands for a key that
// ended, and a key that ends first is the smaller); above means above. Only the run of
// equal heads needs the keys.
std::size_t KeyHeads::bound(std::span<const IVec> keys, std::span<const std::uint8_t> probe, bool past_equal) const noexcept {
  std::uint64_t h = head_of(probe);
  const std::uint64_t* w = words();
  std::size_t a = word_bound<false>(w, size_, h);
  // The run of equal heads is mostly empty (a probe between keys) or one long (the key
  // itself); only a longer run is searched for its end.
  std::size_t b = a;
  if (b < size_ && w[b] == h) {
    ++b;
    if (b < size_ && w[b] == h) b += word_bound<true>(w + b, size_ - b, h);
  }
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
