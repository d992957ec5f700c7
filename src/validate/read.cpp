#include "validate/read.h"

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

}  // namespace vex::validate
