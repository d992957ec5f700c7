// glisk epoch-deferred work items: the raise of the log's atomic header lsn,
// the release of a retired shared object (an IO buffer), and `AlignedBuf`, a heap
// block with 8192-byte alignment.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/epoch.h"
#include "core/types.h"

namespace glisk {

// Raises `cell` to `lsn` (never lowers it) once no thread pinned now is left.
void defer_bump_lsn(const Guard& guard, Lsn lsn, std::shared_ptr<std::atomic<Lsn>> cell);

// Releases one reference of `obj` once no thread pinned now can still use it.
template <class T>
void defer_drop(const Guard& guard, std::shared_ptr<T> obj) {
  guard.defer([o = std::move(obj)]() mutable { o.reset(); });
}

class AlignedBuf {
 public:
  static constexpr std::size_t ALIGNMENT = 8192;
  explicit AlignedBuf(std::size_t size);
  AlignedBuf(const AlignedBuf&) = delete;
  ~AlignedBuf();
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace glisk
