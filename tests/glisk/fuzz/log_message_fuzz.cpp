// libFuzzer target: the segment header, message header and whole-message decoders over
// arbitrary bytes. Stored bytes may only produce results or errors, never a stop.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/logging.h"
#include "log/reader.h"
#include "support/fault_fs.h"

using namespace glisk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static test::FaultFs* fs = [] {
    glisk::log::set_max_level(glisk::log::Level::Off);
    auto* f = new test::FaultFs();
    f->mkdirs("/db/blobs");
    return f;
  }();
  constexpr std::uint64_t ss = 256;
  if (size < 3) return 0;
  LogConfig config;
  config.fs = fs;
  config.dir = "/db";
  config.segment_size = ss;
  // A blob named by lsn 7 that the message may point at.
  if (size > 8 && data[2] & 1) fs->set_contents(config.blob_path(7), std::vector<std::uint8_t>(data + 3, data + 8));

  if (size >= 3 + SEG_HEADER_LEN) {
    (void)SegmentHeader::decode(std::span<const std::uint8_t, SEG_HEADER_LEN>(data + 3, SEG_HEADER_LEN));
  }
  (void)MessageHeader::read_from(std::span<const std::uint8_t>(data + 3, size - 3));

  // The rest is (part of) segment 1 of a file; read one message at a lid the caller may ask for.
  std::vector<std::uint8_t> seg(data + 3, data + std::min<std::size_t>(size, 3 + ss));
  LogOffset base = ss;
  LogOffset lid = base + SEG_HEADER_LEN + (data[0] % (ss - SEG_HEADER_LEN - MAX_MSG_HEADER_LEN + 1));
  SegmentCopy copy(seg, base);
  auto r = read_message(copy, lid, SegmentNumber{data[1] % 4u}, config);
  (void)r;
  return 0;
}
