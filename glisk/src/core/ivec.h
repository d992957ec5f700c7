// glisk IVec: the engine's immutable byte string. Up to 22 bytes are kept inline;
// longer contents live in a shared, reference-counted cell; `subslice` refers to a
// range of a cell without copying. Ordering is unsigned bytewise with a proper
// prefix first. Also the node helpers `concat_key`, `concat_key_skip` and
// `greatest_lower_bound_search`.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glisk {

class IVec {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 22;

  IVec() noexcept { clear_inline(); }
  IVec(const IVec& o) noexcept;
  IVec(IVec&& o) noexcept;
  IVec& operator=(const IVec& o) noexcept;
  IVec& operator=(IVec&& o) noexcept;
  ~IVec() { release(); }

  static IVec from_slice(std::span<const std::uint8_t> bytes);
  static IVec from_slice(const void* data, std::size_t len);
  static IVec from_vec(std::vector<std::uint8_t> v) { return from_slice(v); }
  static IVec from_string(std::string_view s) { return from_slice(s.data(), s.size()); }

  // Shares [offset, offset + len) of this string; fatal when out of range.
  IVec subslice(std::size_t offset, std::size_t len) const;

  const std::uint8_t* data() const noexcept;
  std::size_t size() const noexcept;
  std::size_t len() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint8_t> as_ref() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
  std::string str() const { return std::string(view()); }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

  bool is_inline() const noexcept { return tag() == 0; }
  bool is_remote() const noexcept { return tag() == 1; }
  bool is_subslice() const noexcept { return tag() == 2; }

  std::size_t hash() const noexcept;

  // Hand-over of shared cells from one record to the record that replaces it, where the old
  // one is reclaimed only after the new one is published: `uncounted` copies without
  // counting; before either side is destroyed, the copy is `count`ed or the source is
  // `forget`-ed (emptied without releasing its count, which the copy then owns).
  static IVec uncounted(const IVec& o) noexcept {
    IVec v;
    std::memcpy(static_cast<void*>(&v), static_cast<const void*>(&o), sizeof(v));
    return v;
  }
  void count() const noexcept {
    if (tag() != 0) {
      auto prev = r_.cell->count.fetch_add(1, std::memory_order_relaxed);
      if (prev == UINT64_MAX) std::abort();
    }
  }
  void forget() noexcept { clear_inline(); }

  // Starts loading the shared cell's count for a copy or release that follows soon: the
  // values of a node are copied and released together, their cells seldom in cache, and
  // each count change waits for its line before the next may start.
  void prefetch_cell() const noexcept {
    if (tag() != 0) __builtin_prefetch(r_.cell, 1);
  }

  friend bool operator==(const IVec& a, const IVec& b) noexcept {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  friend std::strong_ordering operator<=>(const IVec& a, const IVec& b) noexcept {
    return compare(a.as_ref(), b.as_ref());
  }
  static std::strong_ordering compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

  // "[97, 98]"
  void fmt_debug(std::string& out) const;

 private:
  struct Cell {
    std::atomic<std::uint64_t> count;
    std::uint64_t len;
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  };
  struct Inline {
    std::uint8_t tag;
    std::uint8_t len;
    std::uint8_t bytes[INLINE_CAPACITY];
  };
  struct Remote {
    std::uint8_t tag;
    std::uint8_t pad[7];
    Cell* cell;
    std::uint64_t offset;
    std::uint64_t len;
  };
  union {
    Inline i_;
    Remote r_;
  };

  std::uint8_t tag() const noexcept { return i_.tag; }
  void clear_inline() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
  void release() noexcept;
  static Cell* make_cell(const void* data, std::size_t len);
};

static_assert(sizeof(IVec) == 32);

// The accessors, copies and comparison run on every step of a key search; inline.
inline IVec::IVec(const IVec& o) noexcept {
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(*this));
  if (tag() != 0) {
    auto prev = r_.cell->count.fetch_add(1, std::memory_order_relaxed);
    if (prev == UINT64_MAX) std::abort();
  }
}

inline IVec::IVec(IVec&& o) noexcept {
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(*this));
  o.clear_inline();
}

inline const std::uint8_t* IVec::data() const noexcept {
  if (tag() == 0) return i_.bytes;
  return r_.cell->bytes() + r_.offset;
}

inline std::size_t IVec::size() const noexcept {
  if (tag() == 0) return i_.len;
  return r_.len;
}

inline std::strong_ordering IVec::compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// prefix ++ suffix.
IVec concat_key(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> suffix);
// (prefix ++ source) without its first `skip` bytes.
IVec concat_key_skip(std::span<const std::uint8_t> prefix, const IVec& source, std::size_t skip);
// Position of the greatest key <= probe, or none.
std::optional<std::size_t> greatest_lower_bound_search(std::span<const IVec> keys,
                                                       std::span<const std::uint8_t> probe);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace glisk

template <>
struct std::hash<glisk::IVec> {
  std::size_t operator()(const glisk::IVec& v) const noexcept { return v.hash(); }
};
