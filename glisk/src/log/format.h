// The byte layout of the log file "db", fixed once for the whole engine.
//
// The file is a run of `segment_size` slots. A segment is
//   [20-byte segment header][messages back to back][Cap message, or zeros when < 32 bytes remain]
// and no message starts in its last 31 bytes (the red zone).
//
// Segment header, little-endian:
//   [0..4)   ~CRC32(bytes 4..20)
//   [4..12)  base lsn       XOR 0x7FFFFFFFFFFFFFFF
//   [12..20) max_stable_lsn XOR 0x7FFFFFFFFFFFFFFF
//
// Message: header of 8..32 bytes, then `len` body bytes. Header:
//   crc32 u32 LE | kind u8 | varint len | varint segment_number | varint pid
// crc32 = ~CRC32(body, then header bytes from 4 on); it holds 0 while the message is open.
//
// A write batch (a transaction's writes) is bracketed by a BatchBegin (empty body) and a
// BatchEnd whose body is the begin record's lsn (8 bytes LE), both under
// BATCH_MANIFEST_PAGE_ID. Recovery replays a batch only when its end record is in the log.
// Logs of format 0.34 bracket batches with a BatchManifest instead (still read, no longer
// written by transactions): its body is the lsn that must be stable for the batch to count.
// That lsn always lies past the manifest's own, so a BatchManifest whose body lies below its
// own lsn asks nothing of the batch rule, and readers of either form pass over it. Such a
// note (`write_log_note`) is written in these places:
//   - body = its own lsn - 1: the first message of each run of the log (from an open on);
//     once notes show the replayed run kept them, recovery requires it where that run began;
//   - body = a segment's base lsn, among the first messages of a segment: the slot it
//     occupies held that segment, which the run freed (written before this version, one slot's
//     list at most 16 long; still read). From a run's first note on, recovery takes a segment
//     missing from the replay for damage unless a note accounts for it;
//   - body = its own lsn - 2, as the first message of a segment: the run's freed segments are
//     not named before the next note. Followed by nothing but that note, the run stopped
//     accounting for them (written by earlier versions only: this one never lets a run's
//     stretches outgrow the notes), and recovery takes what is missing from that run as
//     freed, as logs without notes are read (readers before this version take every such
//     segment so), while a later run's gaps are checked;
//   - body = the lsn of the run's first note - 1, which lies in an earlier segment (never at
//     a multiple of the segment size), after those notes in every segment a run begins but
//     its first: recovery takes a segment past where the replayed run resumed that does not
//     name that run's first note for an earlier run's copy of it (a torn tail that open cut);
//   - after that note, pairs of bodies that are segment base lsns, first <= last: every
//     segment of the run from the first through the last that is not in its slot any more
//     had its slot taken over. Each segment a run begins names so every segment of the run
//     whose slot was taken over before it began, so the newest one accounts for all of them,
//     however many there are.
//
// A segment header's max_stable_lsn is the published stable lsn when the segment began, and
// is raised in place while the segment holds the published point: each write and sync round
// rewrites it with the point it publishes, before publishing it; the first point published
// in a later segment raises it once more. So the newest segment's flushed bytes are known
// durable, and damage to them, or their loss with the whole segment, is told from a torn tail.
//
// CRCs here are IEEE CRC-32 (zlib's). Never the SSE4.2 instruction: that is CRC-32C.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/types.h"

namespace glisk {

inline constexpr std::size_t SEG_HEADER_LEN = 20;
inline constexpr std::size_t MAX_MSG_HEADER_LEN = 32;
inline constexpr PageId CAP_PAGE_ID = UINT64_MAX;
inline constexpr Lsn LSN_XOR_MASK = INT64_MAX;

enum class MessageKind : std::uint8_t {
  Corrupted = 0,
  Canceled = 1,
  Cap = 2,
  BatchManifest = 3,
  Free = 4,
  Counter = 5,
  InlineMeta = 6,
  BlobMeta = 7,
  InlineNode = 8,
  BlobNode = 9,
  InlineLink = 10,
  BlobLink = 11,
  BatchBegin = 12,
  BatchEnd = 13,
};

// 0..13 map to their kind; anything else reads as Corrupted.
MessageKind message_kind_from_byte(std::uint8_t b);
std::string_view message_kind_name(MessageKind k);
bool is_blob_kind(MessageKind k);

// The writer's view of an update.
enum class LogKind : std::uint8_t { Replace = 0, Link = 1, Free = 2, Skip = 3, Corrupted = 4 };
std::string_view log_kind_name(LogKind k);
LogKind log_kind_of(MessageKind k);

struct SegmentNumber {
  std::uint64_t value = 0;
  bool operator==(const SegmentNumber&) const = default;
  void fmt_debug(std::string& out) const;
  void fmt_display(std::string& out) const { fmt_debug(out); }
};

struct SegmentHeader {
  Lsn lsn = 0;
  Lsn max_stable_lsn = 0;
  bool ok = false;

  // Never fails; a checksum mismatch only clears `ok`.
  static SegmentHeader decode(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes);
  static void encode(Lsn lsn, Lsn max_stable_lsn, std::span<std::uint8_t, SEG_HEADER_LEN> out);
  void fmt_debug(std::string& out) const;
  void fmt_display(std::string& out) const { fmt_debug(out); }
};

struct MessageHeader {
  std::uint32_t crc32 = 0;
  MessageKind kind = MessageKind::Corrupted;
  SegmentNumber segment_number;
  PageId pid = 0;
  std::uint64_t len = 0;

  std::size_t encoded_len() const;
  // Writes the header at the front of `dest` and advances it.
  void write_to(std::span<std::uint8_t>& dest) const;
  std::vector<std::uint8_t> to_bytes() const;
  // The header and the number of bytes it took.
  static Result<std::pair<MessageHeader, std::size_t>> read_from(std::span<const std::uint8_t> src);

  void fmt_debug(std::string& out) const;
  void fmt_display(std::string& out) const { fmt_debug(out); }
};

// Length of a message header for these values.
std::size_t message_header_len(std::uint64_t len, std::uint64_t segment_number, PageId pid);

// Whether an item of `serialized_size` bytes must go to a blob file.
inline bool over_blob_threshold(std::uint64_t serialized_size, std::uint64_t segment_size) {
  return serialized_size + MAX_MSG_HEADER_LEN > segment_size / 4 - SEG_HEADER_LEN;
}

// Fills the tail of a closed segment: a Cap message when it is at least 32 bytes long,
// zeros otherwise.
void write_segment_tail(std::span<std::uint8_t> tail, SegmentNumber segment);

// Segments named by their base lsns, kept as runs of consecutive ones: the segments of a run
// whose slots were taken over. A run of the log frees most of what it wrote, so the runs stay
// few (at most one more than the segments still in their slots) however long the log grows.
class SegmentRuns {
 public:
  explicit SegmentRuns(std::uint64_t segment_size = 1) : ss_(static_cast<Lsn>(segment_size)) {}
  // Adds the segments from `first` through `last` (base lsns, first <= last).
  void add(Lsn first, Lsn last);
  void add(Lsn segment) { add(segment, segment); }
  bool contains(Lsn segment) const;
  // Whether `segment` lies in or right beside a run: adding it adds no run.
  bool joins(Lsn segment) const;
  bool empty() const { return runs_.empty(); }
  // Each run's first and last segment, in order.
  const std::map<Lsn, Lsn>& runs() const { return runs_; }

 private:
  Lsn ss_;
  std::map<Lsn, Lsn> runs_;  // first -> last
};
// Writes the BatchManifest note described above (body `value`) at the front of `dest`, which
// must hold it; returns its length.
std::size_t write_log_note(std::span<std::uint8_t> dest, SegmentNumber segment, Lsn value);
// What a BatchManifest read back at `lsn` with body `value` is.
enum class ManifestUse { Batch, RunStart, RunUnchecked, FreedSegment, RunSegment };
ManifestUse manifest_use(Lsn lsn, Lsn value, std::uint64_t segment_size);
// Length of such a note in segment `segment`.
std::size_t log_note_len(SegmentNumber segment);
// Whether the notes naming `runs` runs of taken-over segments fit among the first messages
// of any segment (a quarter of it), whatever its segment number.
bool segment_runs_fit(std::size_t runs, std::uint64_t segment_size);
// Writes the first messages of a segment the run at `run_note` begins after its first (see
// above): the runs of `taken_over`, or, when they need more than a quarter of the segment
// (which this version's accountant never lets happen, see `segment_runs_fit`), that the run
// stopped accounting for them; returns their length.
std::size_t write_segment_notes(std::span<std::uint8_t> dest, Lsn segment_lsn, std::uint64_t segment_size,
                                Lsn run_note, const SegmentRuns& taken_over);

// Stores the message checksum of a filled message (`header_len` header bytes, then body).
void seal_message_crc(std::span<std::uint8_t> message, std::size_t header_len);

// Little-endian helpers shared by the log's formats.
void put_u32_le(std::uint8_t* p, std::uint32_t v);
void put_u64_le(std::uint8_t* p, std::uint64_t v);
std::uint32_t get_u32_le(const std::uint8_t* p);
std::uint64_t get_u64_le(const std::uint8_t* p);

}  // namespace glisk
