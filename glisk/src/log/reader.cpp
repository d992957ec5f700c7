/*
 * Reads messages and segment headers back from the database file or from a copy of a segment in
 * memory. `read_message` works on either through `ReadSource`: it parses the header, fetches the
 * body, checks checksum and segment number, then sorts the message by kind. Content that fails one
 * of these checks comes back as a corrupted `LogRead`, while a failed read comes back as an error,
 * so callers can tell the two apart. Blob messages lead on to a separate file.
 */
#include "log/reader.h"

#include <array>
#include <cstring>

#include "core/crc32.h"
#include "core/fatal.h"
#include "core/logging.h"
#include "log/blob_io.h"

namespace glisk {
namespace {
constexpr const char* kTarget = "glisk::pagecache::logger";

Error short_copy() { return io_error(IoKind::UnexpectedEof, "failed to fill buffer"); }
}  // namespace

// The end of the file is no failure here: the count tells how much of `buf` was filled.
Result<std::size_t> FileSource::read_upto(LogOffset lid, std::span<std::uint8_t> buf) const {
  std::size_t got = 0;
  if (int err = disk::pread_fill(f_, buf, lid, got)) return io_error(err);
  return got;
}

Result<void> FileSource::read_exact(LogOffset lid, std::span<std::uint8_t> buf) const {
  std::size_t got = 0;
  if (int err = disk::pread_fill(f_, buf, lid, got)) return io_error(err);
  if (got != buf.size()) return io_error(IoKind::UnexpectedEof, "failed to fill whole buffer");
  return ok();
}

// The range test comes before the subtraction because offsets are unsigned. A copy of 500 bytes
// based at 1000 gives 10 bytes for a 128-byte read at 1490, and 0 at 1500.
Result<std::size_t> SegmentCopy::read_upto(LogOffset lid, std::span<std::uint8_t> buf) const {
  if (lid < base_ || lid - base_ > bytes_.size()) return short_copy();
  std::size_t at = lid - base_;
  std::size_t n = std::min(buf.size(), bytes_.size() - at);
  if (n) std::memcpy(buf.data(), bytes_.data() + at, n);
  return n;
}

Result<void> SegmentCopy::read_exact(LogOffset lid, std::span<std::uint8_t> buf) const {
  if (lid < base_ || lid - base_ > bytes_.size() || bytes_.size() - (lid - base_) < buf.size()) return short_copy();
  if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + (lid - base_), buf.size());
  return ok();
}

// `lid` must lie past the segment's header and leave room for a message header of maximum length
// before the segment's end; anything else is a caller's mistake and asserts.
Result<LogRead> read_message(const ReadSource& source, LogOffset lid, SegmentNumber expected,
                             const LogConfig& config) {
  const std::uint64_t ss = config.segment_size;
  LogOffset seg_start = lid - lid % ss;
  GLISK_TRACE(kTarget, "reading message from segment: {} at lid: {}", seg_start, lid);
  LogOffset ceiling = seg_start + ss;
  GLISK_ASSERT(seg_start + SEG_HEADER_LEN <= lid, "assertion failed: seg_start + SEG_HEADER_LEN as LogOffset <= lid");
  GLISK_ASSERT(ceiling - lid >= MAX_MSG_HEADER_LEN, "tried to read a message from the red zone");

  // One read usually brings the header and a small body together. The array starts zeroed, so a
  // read cut short by the end of the file leaves zeros behind the bytes it got.
  std::array<std::uint8_t, 128> first{};
  GLISK_TRY(source.read_upto(lid, first));
  GLISK_TRY_ASSIGN(auto parsed, MessageHeader::read_from(first));
  auto [header, header_len] = parsed;
  GLISK_TRACE(kTarget, "read message header at lid {}: {:?}", lid, header);
  GLISK_ASSERT(lid + header_len <= ceiling, "assertion failed: lid + message_offset as LogOffset <= ceiling");

  // Checked before the body is allocated, so a damaged length cannot ask for more than what is
  // left of the segment. The assertion above keeps the subtraction from wrapping.
  if (header.len > ceiling - lid - header_len) {
    GLISK_TRACE(kTarget, "read a corrupted message with impossibly long length {:?}", header);
    return LogRead::corrupted();
  }
  if (header.kind == MessageKind::Corrupted) {
    GLISK_TRACE(kTarget, "read a corrupted message with Corrupted MessageKind: {:?}", header);
    return LogRead::corrupted();
  }
  std::vector<std::uint8_t> body(header.len);
  // With a 20-byte header, bodies up to 108 bytes are already in `first`; longer ones are read
  // whole from the source.
  if (header.len <= first.size() - header_len) {
    if (header.len) std::memcpy(body.data(), first.data() + header_len, header.len);
  } else {
    GLISK_TRY(source.read_exact(lid + header_len, body));
  }
  // The body goes in first, then the header from byte 4 on, leaving out the stored checksum
  // itself. This must match what `seal_message_crc` computed when the message was written.
  Crc32 c;
  c.update(body);
  c.update(std::span<const std::uint8_t>(first).subspan(4, header_len - 4));
  if (~c.finalize() != header.crc32) {
    GLISK_TRACE(kTarget, "read a message with a bad checksum with header {:?}", header);
    return LogRead::corrupted();
  }
  auto total = static_cast<std::uint32_t>(header_len + header.len);
  // Segment slots are reused, so a leftover message can have a good checksum and still belong to
  // an earlier segment: one marked 7 is refused where 12 is expected.
  if (header.segment_number != expected) {
    GLISK_DEBUG(kTarget, "header {:?} does not contain expected segment_number {:?}", header, expected);
    return LogRead::corrupted();
  }

  LogRead out;
  out.header = header;
  // The full length is set for every kind below, so a walk over the log can step past messages
  // that carry no item.
  out.total = total;
  switch (header.kind) {
    case MessageKind::Canceled:
      GLISK_TRACE(kTarget, "read failed of len {}", header.len);
      out.kind = LogRead::Kind::Canceled;
      return out;
    case MessageKind::Cap:
      GLISK_TRACE(kTarget, "read pad in segment number {:?}", header.segment_number);
      out.kind = LogRead::Kind::Cap;
      out.segment = header.segment_number;
      return out;
    case MessageKind::BatchManifest:
      // A checksummed manifest of another length can only come from a damaged file.
      if (body.size() != 8) return LogRead::corrupted();
      out.kind = LogRead::Kind::BatchManifest;
      out.manifest_lsn = static_cast<Lsn>(get_u64_le(body.data()));
      return out;
    case MessageKind::BatchBegin:
      if (!body.empty()) return LogRead::corrupted();
      out.kind = LogRead::Kind::BatchBegin;
      return out;
    case MessageKind::BatchEnd:
      if (body.size() != 8) return LogRead::corrupted();
      out.kind = LogRead::Kind::BatchEnd;
      out.manifest_lsn = static_cast<Lsn>(get_u64_le(body.data()));
      return out;
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink: {
      if (body.size() != 8) return LogRead::corrupted();
      Lsn blob = static_cast<Lsn>(get_u64_le(body.data()));
      out.blob_lsn = blob;
      auto r = read_blob(blob, config);
      if (r.is_ok()) {
        // The blob file records its own kind, and a mismatch means the message and the file do not
        // belong together.
        if (r->first != header.kind) return LogRead::corrupted();
        GLISK_TRACE(kTarget, "read a successful blob message for blob {} in segment number {:?}", blob,
                    header.segment_number);
        out.kind = LogRead::Kind::Blob;
        out.bytes = std::move(r->second);
        return out;
      }
      // A missing blob is a result, not an error: the message itself is intact, and the caller
      // decides what its absence means.
      if (r.error().is_io() && r.error().io_error().kind() == IoKind::NotFound) {
        GLISK_DEBUG(kTarget, "underlying blob file not found for blob {} in segment number {:?}", blob,
                    header.segment_number);
        out.kind = LogRead::Kind::DanglingBlob;
        return out;
      }
      // A blob is durable before its message is written: one cut short or failing its
      // checksum is damaged, not torn, and as unusable as a missing one.
      if (r.error().is_corruption() || (r.error().is_io() && r.error().io_error().kind() == IoKind::UnexpectedEof)) {
        GLISK_WARN(kTarget, "blob {} in segment number {:?} is damaged: {}", blob, header.segment_number, r.error());
        out.kind = LogRead::Kind::DanglingBlob;
        return out;
      }
      // Other failures say nothing about the blob's content, so they are passed on as errors
      // instead of being taken for a lost blob.
      GLISK_DEBUG(kTarget, "failed to read blob: {:?}", r.error());
      return std::move(r).error();
    }
    case MessageKind::Free:
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::InlineNode:
    case MessageKind::InlineLink:
      GLISK_TRACE(kTarget, "read a successful inline message");
      out.kind = LogRead::Kind::Inline;
      out.bytes = std::move(body);
      return out;
    case MessageKind::Corrupted:
      break;
  }
  GLISK_FATAL("internal error: entered unreachable code: corrupted should have been handled before reading message length above");
}

// Only a failed or short read is an error here. An lsn below the slot's offset is merely logged
// and the header is returned as decoded, so judging whether it is valid falls to the caller.
Result<SegmentHeader> read_segment_header(disk::File& file, LogOffset lid) {
  GLISK_TRACE(kTarget, "reading segment header at {}", lid);
  std::array<std::uint8_t, SEG_HEADER_LEN> b{};
  GLISK_TRY(FileSource(file).read_exact(lid, b));
  SegmentHeader h = SegmentHeader::decode(b);
  GLISK_ASSERT(lid <= static_cast<LogOffset>(INT64_MAX), "called `Result::unwrap()` on an `Err` value");
  if (h.lsn < static_cast<Lsn>(lid)) {
    GLISK_DEBUG(kTarget, "segment had lsn {} but we expected something greater, as the base lid is {}", h.lsn, lid);
  }
  return h;
}

}  // namespace glisk
