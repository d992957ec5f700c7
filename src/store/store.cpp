/*
 * Copies a stream's chunks into caller-sized buffers, keeping a chunk's unread tail for the next
 * call.
 */
#include "store/store.h"

#include <algorithm>
#include <cstring>

namespace vex::store {

boost::asio::awaitable<Result<std::size_t, IoError>> StreamReader::read_some(
    std::span<std::byte> buf) {
  if (buf.empty()) co_return std::size_t{0};
  // An empty chunk is skipped: 0 would read as the end of input.
  while (chunk_.empty()) {
    if (done_) co_return std::size_t{0};
    std::optional<Result<Bytes, IoError>> item = co_await stream_->next();
    if (!item) {
      // Later reads stop at this flag, because stream_ is null from here on.
      done_ = true;
      stream_.reset();
      co_return std::size_t{0};
    }
    if (!item->has_value()) co_return Err(std::move(*item).error());
    chunk_ = std::move(*item).value();
  }
  // A 10-byte chunk read through a 4-byte buffer gives 4, 4, then 2.
  std::size_t n = std::min(buf.size(), chunk_.size());
  std::memcpy(buf.data(), chunk_.data(), n);
  chunk_.advance(n);
  co_return n;
}

}  // namespace vex::store
