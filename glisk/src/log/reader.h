// Reading one message or one segment header back from the log, from the file itself or from
// an in-memory copy of a segment. Anything a torn, stale or overwritten file can hold reads as
// `Corrupted`; only real read failures are errors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "log/format.h"
#include "log/log_config.h"

namespace glisk {

// Something that can be read at a log offset.
class ReadSource {
 public:
  virtual ~ReadSource() = default;
  // Up to buf.size() bytes at `lid`; fewer only at the end of the data.
  virtual Result<std::size_t> read_upto(LogOffset lid, std::span<std::uint8_t> buf) const = 0;
  virtual Result<void> read_exact(LogOffset lid, std::span<std::uint8_t> buf) const = 0;
};

class FileSource final : public ReadSource {
 public:
  explicit FileSource(disk::File& f) : f_(f) {}
  Result<std::size_t> read_upto(LogOffset lid, std::span<std::uint8_t> buf) const override;
  Result<void> read_exact(LogOffset lid, std::span<std::uint8_t> buf) const override;

 private:
  disk::File& f_;
};

// A copy of (part of) one segment whose first byte sits at `base` in the file.
class SegmentCopy final : public ReadSource {
 public:
  SegmentCopy(std::span<const std::uint8_t> bytes, LogOffset base) : bytes_(bytes), base_(base) {}
  Result<std::size_t> read_upto(LogOffset lid, std::span<std::uint8_t> buf) const override;
  Result<void> read_exact(LogOffset lid, std::span<std::uint8_t> buf) const override;

 private:
  std::span<const std::uint8_t> bytes_;
  LogOffset base_;
};

struct LogRead {
  enum class Kind { Inline, Blob, Canceled, Cap, Corrupted, DanglingBlob, BatchManifest, BatchBegin, BatchEnd };
  Kind kind = Kind::Corrupted;
  MessageHeader header;
  std::vector<std::uint8_t> bytes;  // Inline: the body; Blob: the item from the blob file
  Lsn blob_lsn = 0;                 // Blob, DanglingBlob
  Lsn manifest_lsn = 0;             // BatchManifest: the lsn that must be stable; BatchEnd: its begin's lsn
  std::uint32_t total = 0;          // header plus body on disk
  SegmentNumber segment;            // Cap

  static LogRead corrupted() { return LogRead{}; }
  bool is(Kind k) const { return kind == k; }
};

Result<LogRead> read_message(const ReadSource& source, LogOffset lid, SegmentNumber expected,
                             const LogConfig& config);

Result<SegmentHeader> read_segment_header(disk::File& file, LogOffset lid);

}  // namespace glisk
