/*
 * Gathers a reader's or a file's bytes into one buffer, looping until the source ends; the first
 * error drops what was gathered.
 */
#include "validate/read.h"

#include <algorithm>

#include "file/file.h"
#include "stream/chunked_bytes.h"

namespace vex::validate {

boost::asio::awaitable<Result<Bytes, IoError>> ValidatedRead::read_to_end() {
  BytesMut out(64 * 1024);
  for (;;) {
    // An empty span would make a read return 0, which the loop takes for the end.
    if (out.spare().size() < 8192) out.reserve(out.capacity());
    auto n = co_await read_some(out.spare());
    if (!n) co_return Err(std::move(n).error());
    if (*n == 0) break;
    out.commit(*n);
  }
  co_return std::move(out).freeze();
}

boost::asio::awaitable<Result<std::size_t, IoError>> BytesRead::read_some(std::span<std::byte> buf) {
  // `at_` never passes the size, so the subtraction cannot wrap: 10 bytes read through a 4-byte
  // buffer give 4, 4, 2, then 0.
  const std::size_t n = std::min(buf.size(), bytes_.size() - at_);
  std::copy_n(bytes_.data() + at_, n, buf.data());
  at_ += n;
  co_return n;
}

boost::asio::awaitable<Result<Bytes, IoError>> read_whole_file(const std::filesystem::path& path) {
  auto opened = co_await File::open(path);
  if (!opened) co_return Err(std::move(opened).error());
  auto stream = co_await std::move(*opened).read_to_stream(std::nullopt, std::nullopt);
  if (!stream) {
    // An I/O error passes through unchanged; any other file error keeps only its message.
    if (const auto* io = stream.error().get_if<FileError::Io>()) co_return Err(io->error);
    co_return Err(IoError::other(stream.error().message()));
  }
  stream::ChunkedBytes out;
  while (auto item = co_await (*stream)->next()) {
    if (!item->has_value()) co_return Err(std::move(*item).error());
    out.add_bytes(std::move(*item).value());
  }
  co_return std::move(out).into_bytes();
}

}  // namespace vex::validate
