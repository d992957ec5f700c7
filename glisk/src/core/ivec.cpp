/*
 * Builds, shares and frees the byte strings, and joins and searches keys made of them. Short
 * contents are copied into the object, while longer ones go to a heap cell whose count tracks its
 * holders. Copies and subslices add to that count, a move hands it over, and release drops it and
 * frees the cell with the last holder.
 */
#include "core/ivec.h"

#include <cstdlib>
#include <new>

#include "core/fatal.h"

namespace glisk {

IVec::Cell* IVec::make_cell(const void* data, std::size_t len) {
  // Leaves room for the header and the rounding below, so the size cannot wrap.
  if (len > SIZE_MAX - sizeof(Cell) - 8) fatal("called `Option::unwrap()` on a `None` value");
  // Rounds up to a multiple of 8: with a 16-byte header and 23 bytes, 46 becomes 40.
  std::size_t size = (sizeof(Cell) + len + 7) & ~std::size_t{7};
  void* mem = std::malloc(size);
  if (mem == nullptr) fatal("failed to allocate Arc");
  auto* cell = new (mem) Cell{};
  // Relaxed is enough, as no other thread can see the cell yet.
  cell->count.store(1, std::memory_order_relaxed);
  cell->len = len;
  if (len > 0) std::memcpy(cell->bytes(), data, len);
  return cell;
}

IVec IVec::from_slice(const void* data, std::size_t len) {
  IVec v;
  if (len <= INLINE_CAPACITY) {
    v.i_.len = static_cast<std::uint8_t>(len);
    if (len > 0) std::memcpy(v.i_.bytes, data, len);
  } else {
    v.r_.tag = 1;
    v.r_.cell = make_cell(data, len);
    v.r_.offset = 0;
    v.r_.len = len;
  }
  return v;
}

IVec IVec::from_slice(std::span<const std::uint8_t> bytes) { return from_slice(bytes.data(), bytes.size()); }

IVec& IVec::operator=(const IVec& o) noexcept {
  if (this != &o) {
    // The copy takes its count before the old value is released.
    IVec copy(o);
    *this = std::move(copy);
  }
  return *this;
}

IVec& IVec::operator=(IVec&& o) noexcept {
  if (this != &o) {
    release();
    // The bytes carry the count over unchanged; clearing the source then keeps it from being
    // released twice.
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(*this));
    o.clear_inline();
  }
  return *this;
}

void IVec::release() noexcept {
  if (tag() != 0) {
    // fetch_sub returns the count before the drop, so 1 means the last holder. The acquire side
    // makes the other holders' earlier use of the cell happen before the free.
    if (r_.cell->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      r_.cell->~Cell();
      std::free(r_.cell);
    }
    clear_inline();
  }
}

IVec IVec::subslice(std::size_t offset, std::size_t len) const {
  std::size_t n = size();
  // Checked first, so that the subtraction in the next check cannot wrap.
  if (offset > n) fatal("called `Option::unwrap()` on a `None` value");
  if (n - offset < len) fatal("assertion failed: self.len().checked_sub(slice_offset).unwrap() >= len");
  if (tag() == 0) return from_slice(i_.bytes + offset, len);
  // Copying takes a count on the cell, so even a short range keeps the whole cell alive. Offsets
  // add up: offset 10 within a slice that starts at 30 is 40 in the cell.
  IVec v(*this);
  v.r_.tag = 2;
  v.r_.offset = r_.offset + offset;
  v.r_.len = len;
  return v;
}

std::size_t IVec::hash() const noexcept {
  // Fx hash over the length word and then the bytes.
  constexpr std::uint64_t K = 0x517cc1b727220a95ULL;
  auto step = [](std::uint64_t h, std::uint64_t w) { return ((h << 5) | (h >> 59)) ^ w; };
  std::uint64_t h = step(0, size()) * K;
  const std::uint8_t* p = data();
  std::size_t n = size();
  // Eleven bytes make one word and three single-byte steps. The words are loaded in native byte
  // order, so the hash depends on the machine.
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = step(h, w) * K;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    h = step(h, *p) * K;
    ++p;
    --n;
  }
  return static_cast<std::size_t>(h);
}

void IVec::fmt_debug(std::string& out) const {
  out += '[';
  const std::uint8_t* p = data();
  for (std::size_t i = 0; i < size(); ++i) {
    if (i) out += ", ";
    fmt_display(out, static_cast<unsigned>(p[i]));
  }
  out += ']';
}

namespace {
// a ++ b, assembled on the stack when it is short (as keys are: a split re-encodes every
// key of a node) instead of in a buffer of its own.
IVec joined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t n = a.size() + b.size();
  std::uint8_t small[256];
  std::vector<std::uint8_t> large;
  std::uint8_t* out = small;
  if (n > sizeof small) {
    large.resize(n);
    out = large.data();
  }
  if (!a.empty()) std::memcpy(out, a.data(), a.size());
  if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  return IVec::from_slice(out, n);
}
}  // namespace

IVec concat_key(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> suffix) {
  return joined(prefix, suffix);
}

IVec concat_key_skip(std::span<const std::uint8_t> prefix, const IVec& source, std::size_t skip) {
  std::size_t total = prefix.size() + source.size();
  if (skip >= total) return IVec();
  // With a prefix of 3 bytes and a skip of 4, this is passed over and the result is the source
  // without its first byte.
  if (skip < prefix.size()) return joined(prefix.subspan(skip), source.as_ref());
  return joined({}, source.as_ref().subspan(skip - prefix.size()));
}

std::optional<std::size_t> greatest_lower_bound_search(std::span<const IVec> keys,
                                                       std::span<const std::uint8_t> probe) {
  if (keys.empty()) return std::nullopt;
  if (IVec::compare(probe, keys[0].as_ref()) < 0) return std::nullopt;
  std::size_t base = 0, size = keys.size();
  while (size > 1) {
    std::size_t half = size / 2;
    std::size_t mid = base + half;
    // Keys must be ascending. Moving on equality too finds the last of equal keys; five keys
    // shrink as 5, 3, 2, 1.
    if (IVec::compare(keys[mid].as_ref(), probe) <= 0) base = mid;
    size -= half;
  }
  // keys[base] <= probe by the loop invariant and the first-key check.
  return base;
}

}  // namespace glisk
