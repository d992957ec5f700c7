/*
 * Empties a chunk queue into one contiguous buffer or into a stream that takes over the deque.
 */
#include "stream/chunked_bytes.h"

#include <cstring>

namespace vex::stream {

Bytes ChunkedBytes::into_bytes() && {
  if (chunks_.size() == 1) return std::move(chunks_.front());
  // Chunks of 3 and 5 bytes give 8 here, so total_ must stay the sum of the chunk sizes.
  BytesMut buf(static_cast<std::size_t>(total_));
  for (const Bytes& c : chunks_) buf.extend(c.span());
  chunks_.clear();
  total_ = 0;
  return std::move(buf).freeze();
}

namespace {
class ChunkStream final : public rivlet::Stream<Bytes> {
 public:
  explicit ChunkStream(std::deque<Bytes> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::optional<Bytes>> next() override {
    if (chunks_.empty()) co_return std::nullopt;
    // Moved out first, since pop_front destroys the front element.
    std::optional<Bytes> out(std::move(chunks_.front()));
    chunks_.pop_front();
    co_return out;
  }

 private:
  std::deque<Bytes> chunks_;
};
}  // namespace

rivlet::BoxStream<Bytes> ChunkedBytes::into_stream() && {
  total_ = 0;
  return std::make_unique<ChunkStream>(std::move(chunks_));
}

}  // namespace vex::stream
