// SpooledBody: an upload or fetched body gathered as it arrives, before any processing
// permit is taken. The first `budget` bytes stay in memory; a longer body goes to a
// temporary file as its chunks arrive, so however many clients send slowly at once, each
// holds at most its budget of the service's memory. The whole body is loaded only when its
// tools are about to run, under a permit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"
#include "stream/byte_stream.h"
#include "stream/chunked_bytes.h"
#include "tmp_file/tmp_file.h"

namespace vex::ingest {

// What one body may hold in memory while it arrives.
inline constexpr std::size_t kBodyMemoryBudget = 256 * 1024;

class SpooledBody {
 public:
  // Gathers `stream` to its end; its first error item is the result. The temporary file, if
  // one was needed, is removed with the SpooledBody.
  static boost::asio::awaitable<Result<SpooledBody, Error>> gather(
      std::shared_ptr<TmpDir> tmp_dir, ByteStream<Error> stream,
      std::size_t budget = kBodyMemoryBudget);

  std::uint64_t len() const noexcept { return len_; }
  // Whether the body went to a temporary file.
  bool spilled() const noexcept { return file_.has_value(); }

  // Every byte in one buffer (one blocking-pool job reads a spilled body).
  boost::asio::awaitable<Result<Bytes, Error>> into_bytes() &&;

 private:
  SpooledBody() = default;
  stream::ChunkedBytes memory_;
  std::optional<TmpFile> file_;
  std::uint64_t len_ = 0;
};

}  // namespace vex::ingest
