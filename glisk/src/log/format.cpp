/*
 * Encodes and decodes the log's segment headers, message headers and small bookkeeping messages,
 * and keeps ranges of segment lsns merged. A message is built in a fixed order: header, body, then
 * checksum, because the checksum covers the other two. The notes a run leaves for recovery all
 * share one message kind, so a reader tells them apart by comparing the body with the lsn the note
 * was read at. Nothing here takes a lock: the functions work on buffers the caller owns, and a
 * `SegmentRuns` needs its caller to serialize changes.
 */
#include "log/format.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/crc32.h"
#include "core/fatal.h"
#include "core/logging.h"
#include "core/serialize.h"

namespace glisk {

// Shifts rather than a memcpy, so the stored order does not depend on the host's byte order and
// `p` needs no alignment.
void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32_le(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// An unknown byte is reported as a kind, not an error, so a caller of `read_from` has to check for
// Corrupted itself. The bound must follow the last enumerator, as must the name table below.
MessageKind message_kind_from_byte(std::uint8_t b) {
  if (b <= 13) return static_cast<MessageKind>(b);
  GLISK_DEBUG("glisk::pagecache", "encountered unexpected message kind byte {}", static_cast<unsigned>(b));
  return MessageKind::Corrupted;
}

std::string_view message_kind_name(MessageKind k) {
  static constexpr std::string_view names[] = {"Corrupted", "Canceled",  "Cap",        "BatchManifest",
                                               "Free",      "Counter",   "InlineMeta", "BlobMeta",
                                               "InlineNode", "BlobNode", "InlineLink", "BlobLink",
                                               "BatchBegin", "BatchEnd"};
  auto i = static_cast<std::size_t>(k);
  return i < 14 ? names[i] : "Corrupted";
}

bool is_blob_kind(MessageKind k) {
  return k == MessageKind::BlobMeta || k == MessageKind::BlobNode || k == MessageKind::BlobLink;
}

std::string_view log_kind_name(LogKind k) {
  switch (k) {
    case LogKind::Replace: return "Replace";
    case LogKind::Link: return "Link";
    case LogKind::Free: return "Free";
    case LogKind::Skip: return "Skip";
    case LogKind::Corrupted: return "Corrupted";
  }
  return "Corrupted";
}

LogKind log_kind_of(MessageKind k) {
  switch (k) {
    case MessageKind::Canceled:
    case MessageKind::Cap:
    case MessageKind::BatchManifest:
    case MessageKind::BatchBegin:
    case MessageKind::BatchEnd: return LogKind::Skip;
    case MessageKind::Free: return LogKind::Free;
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta:
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: return LogKind::Replace;
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return LogKind::Link;
    // Leaves the switch for the final return, which also catches a value outside the enum.
    case MessageKind::Corrupted: break;
  }
  return LogKind::Corrupted;
}

void SegmentNumber::fmt_debug(std::string& out) const {
  out += "SegmentNumber(";
  ::glisk::fmt_display(out, value);
  out += ')';
}

SegmentHeader SegmentHeader::decode(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes) {
  // The checksum is stored inverted, so it is inverted back here before the comparison.
  std::uint32_t stored = ~get_u32_le(bytes.data());
  std::uint32_t computed = crc32(bytes.subspan(4));
  SegmentHeader h;
  // The lsns are filled in even when the checksum fails, so they mean nothing until `ok` has been
  // looked at.
  h.lsn = static_cast<Lsn>(get_u64_le(bytes.data() + 4)) ^ LSN_XOR_MASK;
  h.max_stable_lsn = static_cast<Lsn>(get_u64_le(bytes.data() + 12)) ^ LSN_XOR_MASK;
  h.ok = stored == computed;
  if (!h.ok) {
    GLISK_DEBUG("glisk::pagecache::logger", "segment with lsn {} had computed crc {}, but stored crc {}", h.lsn,
                computed, stored);
  }
  return h;
}

void SegmentHeader::encode(Lsn lsn, Lsn max_stable_lsn, std::span<std::uint8_t, SEG_HEADER_LEN> out) {
  put_u64_le(out.data() + 4, static_cast<std::uint64_t>(lsn ^ LSN_XOR_MASK));
  put_u64_le(out.data() + 12, static_cast<std::uint64_t>(max_stable_lsn ^ LSN_XOR_MASK));
  // Comes last, since it is computed over the 16 masked bytes the two lines above have just
  // stored.
  put_u32_le(out.data(), ~crc32(std::span<const std::uint8_t>(out.data() + 4, 16)));
}

void SegmentHeader::fmt_debug(std::string& out) const {
  out += format("SegmentHeader { lsn: {}, max_stable_lsn: {}, ok: {} }", lsn, max_stable_lsn, ok);
}

std::size_t message_header_len(std::uint64_t len, std::uint64_t segment_number, PageId pid) {
  // Four checksum bytes and one kind byte, then three varints of 1 to 9 bytes each: 5 + 3 = 8 at
  // the least, 5 + 27 = 32 at the most, which is MAX_MSG_HEADER_LEN.
  return 5 + varint_size(len) + varint_size(segment_number) + varint_size(pid);
}

std::size_t MessageHeader::encoded_len() const { return message_header_len(len, segment_number.value, pid); }

void MessageHeader::write_to(std::span<std::uint8_t>& dest) const {
  GLISK_ASSERT(dest.size() >= 5, "assertion failed: buf.len() >= 5");
  Writer w(dest);
  std::uint8_t crc[4];
  put_u32_le(crc, crc32);
  w.put(crc, 4);
  w.put_u8(static_cast<std::uint8_t>(kind));
  serialize_varint(len, w);
  serialize_varint(segment_number.value, w);
  serialize_varint(pid, w);
  // What the writer has left tells how much was used, so `dest` now starts at the body.
  dest = dest.subspan(dest.size() - w.remaining());
}

std::vector<std::uint8_t> MessageHeader::to_bytes() const {
  std::vector<std::uint8_t> out(encoded_len());
  std::span<std::uint8_t> s(out);
  write_to(s);
  return out;
}

// Parses only: the checksum is returned unverified, because it also covers a body this function
// does not look at.
Result<std::pair<MessageHeader, std::size_t>> MessageHeader::read_from(std::span<const std::uint8_t> src) {
  if (src.size() < 5) return Error::corruption();
  Reader r(src.subspan(5));
  MessageHeader h;
  h.crc32 = get_u32_le(src.data());
  h.kind = message_kind_from_byte(src[4]);
  GLISK_TRY_ASSIGN(h.len, deserialize_varint(r));
  GLISK_TRY_ASSIGN(h.segment_number.value, deserialize_varint(r));
  GLISK_TRY_ASSIGN(h.pid, deserialize_varint(r));
  return std::pair{h, src.size() - r.remaining()};
}

void MessageHeader::fmt_debug(std::string& out) const {
  out += format("MessageHeader { crc32: {}, kind: {}, segment_number: {:?}, pid: {}, len: {} }", crc32,
                message_kind_name(kind), segment_number, pid, len);
}

// `message` must end exactly where the body ends. The checksum skips the four bytes it is stored
// in, so writing it does not change what it covers.
void seal_message_crc(std::span<std::uint8_t> message, std::size_t header_len) {
  std::uint32_t crc = message_crc32(message.first(header_len), message.subspan(header_len));
  put_u32_le(message.data(), crc);
}

std::size_t write_log_note(std::span<std::uint8_t> dest, SegmentNumber segment, Lsn value) {
  MessageHeader h;
  h.kind = MessageKind::BatchManifest;
  h.segment_number = segment;
  h.pid = BATCH_MANIFEST_PAGE_ID;
  h.len = 8;
  const std::size_t header_len = h.encoded_len();
  GLISK_ASSERT(dest.size() >= header_len + 8, "no room for a log note");
  // A copy, because `write_to` advances the span it is given and `dest` is still indexed from the
  // note's start below.
  std::span<std::uint8_t> at = dest;
  h.write_to(at);
  put_u64_le(dest.data() + header_len, static_cast<std::uint64_t>(value));
  seal_message_crc(dest.first(header_len + 8), header_len);
  return header_len + 8;
}

// With 512-byte segments and a note at lsn 1044: body 1043 is RunStart, 1042 RunUnchecked, 512
// FreedSegment, and 600 RunSegment, as it lies below 1024 where the note's segment starts. Body
// 1030 lies in the same segment and falls back to Batch.
ManifestUse manifest_use(Lsn lsn, Lsn value, std::uint64_t segment_size) {
  if (value >= lsn) return ManifestUse::Batch;
  if (value == lsn - 1) return ManifestUse::RunStart;
  if (value == lsn - 2) return ManifestUse::RunUnchecked;
  const auto ss = static_cast<Lsn>(segment_size);
  if (value % ss == 0) return ManifestUse::FreedSegment;
  // The run's first note lies in an earlier segment than the note naming it.
  return value >= 0 && value < lsn - lsn % ss ? ManifestUse::RunSegment : ManifestUse::Batch;
}

// Keeps the runs disjoint with at least one absent segment between neighbours, which the lookups
// below rely on. With 512-byte segments and runs 0-512 and 2048-2048, adding 1024-1536 reaches
// both and leaves the single run 0-2048.
void SegmentRuns::add(Lsn first, Lsn last) {
  // Join the runs that touch [first, last].
  auto it = runs_.upper_bound(first);
  if (it != runs_.begin() && std::prev(it)->second + ss_ >= first) {
    --it;
    first = it->first;
    last = std::max(last, it->second);
    it = runs_.erase(it);
  }
  while (it != runs_.end() && it->first <= last + ss_) {
    last = std::max(last, it->second);
    it = runs_.erase(it);
  }
  // Cannot meet an existing key: a run starting at `first` would have been absorbed above.
  runs_.emplace(first, last);
}

bool SegmentRuns::contains(Lsn segment) const {
  // Since runs never overlap, only the last one starting at or before `segment` can hold it.
  auto it = runs_.upper_bound(segment);
  return it != runs_.begin() && std::prev(it)->second >= segment;
}

std::size_t log_note_len(SegmentNumber segment) {
  return message_header_len(8, segment.value, BATCH_MANIFEST_PAGE_ID) + 8;
}

bool SegmentRuns::joins(Lsn segment) const {
  // Looks one segment further than `contains`, to find a run starting right after `segment` too.
  // With 512-byte segments and a run 1024-1536, both 512 and 2048 join, while 2560 does not.
  auto it = runs_.upper_bound(segment + ss_);
  return it != runs_.begin() && std::prev(it)->second + ss_ >= segment;
}

bool segment_runs_fit(std::size_t runs, std::uint64_t segment_size) {
  // The note that the run's segments are named, the one naming the run, and two per run,
  // each as long as a note of the largest segment number.
  return (2 + 2 * runs) * log_note_len(SegmentNumber{UINT64_MAX}) <= segment_size / 4;
}

std::size_t write_segment_notes(std::span<std::uint8_t> dest, Lsn segment_lsn, std::uint64_t segment_size,
                                Lsn run_note, const SegmentRuns& taken_over) {
  const SegmentNumber segment{static_cast<std::uint64_t>(segment_lsn) / segment_size};
  const Lsn first = segment_lsn + static_cast<Lsn>(SEG_HEADER_LEN);
  std::vector<Lsn> notes;
  if (!taken_over.empty()) {
    // Has to be the first note: its body is read as RunUnchecked only at lsn `first`, right behind
    // the segment header. `dest` must therefore start there.
    notes.push_back(first - 2);
    notes.push_back(run_note - 1);
    for (auto [a, b] : taken_over.runs()) {
      notes.push_back(a);
      notes.push_back(b);
    }
    // They may fill a quarter of the segment; past that the run stops accounting for them.
    if (notes.size() * log_note_len(segment) > segment_size / 4) notes.resize(2);
  } else {
    notes.push_back(run_note - 1);
  }
  std::size_t at = 0;
  for (Lsn note : notes) at += write_log_note(dest.subspan(at), segment, note);
  return at;
}

void write_segment_tail(std::span<std::uint8_t> tail, SegmentNumber segment) {
  // Clears the whole tail first, as a block recycled through the pool still holds old bytes and
  // the Cap's body must be zeros.
  std::memset(tail.data(), 0, tail.size());
  if (tail.size() < MAX_MSG_HEADER_LEN) return;
  MessageHeader cap;
  cap.kind = MessageKind::Cap;
  cap.segment_number = segment;
  cap.pid = CAP_PAGE_ID;
  // Subtracts the largest header size, not the real one, which itself depends on `len`. A 100-byte
  // tail gets `len` 68; whatever the shorter header leaves over stays zero behind the message.
  cap.len = tail.size() - MAX_MSG_HEADER_LEN;
  std::span<std::uint8_t> dest = tail;
  cap.write_to(dest);
  std::size_t header_len = cap.encoded_len();
  // The checksum covers the header and the first `len` zero bytes after it.
  seal_message_crc(tail.first(header_len + cap.len), header_len);
}

}  // namespace glisk
