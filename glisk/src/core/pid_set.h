// glisk pid set: the page ids of one log segment, written on every logged page change.
// Open addressing in one array (linear probing, a power-of-two size, erased slots marked
// until the next rebuild), so that an insert or erase is a multiply and a few adjacent
// reads instead of a node allocation and a division. Iteration order is unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.h"

namespace glisk {

class PidSet {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t count(PageId pid) const noexcept { return find(pid) != NONE ? 1 : 0; }

  // True when the id was not there yet.
  bool insert(PageId pid) {
    if ((size_ + erased_ + 1) * 4 > slots_.size() * 3) rebuild(size_ + 1);
    std::size_t mask = slots_.size() - 1;
    std::size_t reuse = NONE;
    for (std::size_t i = slot_of(pid, mask);; i = (i + 1) & mask) {
      PageId at = slots_[i];
      if (at == pid) return false;
      if (at == ERASED && reuse == NONE) reuse = i;
      if (at == EMPTY) {
        if (reuse != NONE) {
          i = reuse;
          --erased_;
        }
        slots_[i] = pid;
        ++size_;
        return true;
      }
    }
  }

  // The number of ids removed (0 or 1).
  std::size_t erase(PageId pid) noexcept {
    std::size_t i = find(pid);
    if (i == NONE) return 0;
    slots_[i] = ERASED;
    --size_;
    ++erased_;
    return 1;
  }

  void clear() noexcept {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
    erased_ = 0;
  }

  // Calls `fn` with every id held.
  template <class Fn>
  void for_each(Fn fn) const {
    for (PageId p : slots_) {
      if (p != EMPTY && p != ERASED) fn(p);
    }
  }

 private:
  // Page ids stay below 2^37, far from these two markers.
  static constexpr PageId EMPTY = ~PageId{0};
  static constexpr PageId ERASED = ~PageId{0} - 1;
  static constexpr std::size_t NONE = ~std::size_t{0};

  static std::size_t slot_of(PageId pid, std::size_t mask) noexcept {
    return static_cast<std::size_t>((pid * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  }

  std::size_t find(PageId pid) const noexcept {
    if (slots_.empty()) return NONE;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(pid, mask);; i = (i + 1) & mask) {
      if (slots_[i] == pid) return i;
      if (slots_[i] == EMPTY) return NONE;
    }
  }

  // Room for `want` ids at most half full, erased slots dropped.
  void rebuild(std::size_t want) {
    std::size_t cap = 16;
    while (cap < want * 2) cap *= 2;
    std::vector<PageId> old = std::move(slots_);
    slots_.assign(cap, EMPTY);
    erased_ = 0;
    std::size_t mask = cap - 1;
    for (PageId p : old) {
      if (p == EMPTY || p == ERASED) continue;
      std::size_t i = slot_of(p, mask);
      while (slots_[i] != EMPTY) i = (i + 1) & mask;
      slots_[i] = p;
    }
  }

  std::vector<PageId> slots_;
  std::size_t size_ = 0;
  std::size_t erased_ = 0;
};

}  // namespace glisk
