#include "validate/read.h"

#include <algorithm>

namespace vex::validate {

boost::asio::awaitable<Result<Bytes, IoError>> ValidatedRead::read_to_end() {
  BytesMut out(64 * 1024);
  for (;;) {
    if (out.spare().size() < 8192) out.reserve(out.capacity());
    auto n = co_await read_some(out.spare());
    if (!n) co_return Err(std::move(n).error());
    if (*n == 0) break;
    out.commit(*n);
  }
  co_return std::move(out).freeze();
}

boost::asio::awaitable<Result<std::size_t, IoError>> BytesRead::read_some(std::span<std::byte> buf) {
  const std::size_t n = std::min(buf.size(), bytes_.size() - at_);
  std::copy_n(bytes_.data() + at_, n, buf.data());
  at_ += n;
  co_return n;
}

}  // namespace vex::validate
