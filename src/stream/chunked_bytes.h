// ChunkedBytes: byte chunks gathered in arrival order with their total length. Chunks are
// never split, merged or copied while queued; into_bytes() copies once, into a buffer of
// exactly the total size.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/bytes.h"
#include "rivlet/stream.h"

namespace vex::stream {

class ChunkedBytes {
 public:
  ChunkedBytes() = default;

  void add_bytes(Bytes chunk) {
    total_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  std::uint64_t len() const noexcept { return total_; }
  bool is_empty() const noexcept { return total_ == 0; }
  std::size_t chunk_count() const noexcept { return chunks_.size(); }
  // The chunks in order, for readers that take them where they lie (digests).
  const std::deque<Bytes>& chunks() const noexcept { return chunks_; }

  // One chunk holding every byte in order (no copy when there is a single chunk).
  Bytes into_bytes() &&;
  // A stream of the chunks, front to back, that never waits.
  rivlet::BoxStream<Bytes> into_stream() &&;

 private:
  std::deque<Bytes> chunks_;
  std::uint64_t total_ = 0;
};

}  // namespace vex::stream
