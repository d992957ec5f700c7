// Lays out a "db" image with the log's own encoders, segment by segment, so that recovery
// can be driven through its edge cases without the write path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "log/format.h"

namespace glisk::test {

class LogBuilder {
 public:
  explicit LogBuilder(std::uint64_t segment_size) : ss_(segment_size) {}

  // Starts writing the segment in file slot `slot` with base lsn `base`.
  LogBuilder& segment(std::size_t slot, Lsn base, Lsn max_stable_lsn) {
    std::size_t end = (slot + 1) * ss_;
    if (bytes_.size() < end) bytes_.resize(end, 0);
    std::span<std::uint8_t, SEG_HEADER_LEN> h(bytes_.data() + slot * ss_, SEG_HEADER_LEN);
    SegmentHeader::encode(base, max_stable_lsn, h);
    slot_ = slot;
    base_ = base;
    pos_ = SEG_HEADER_LEN;
    return *this;
  }

  // Appends one message; returns its lsn. `valid` false leaves the checksum 0 (an open reservation).
  Lsn message(MessageKind kind, PageId pid, std::vector<std::uint8_t> body, bool valid = true,
              std::optional<std::uint64_t> segment_number = std::nullopt) {
    MessageHeader h;
    h.kind = kind;
    h.pid = pid;
    h.len = body.size();
    h.segment_number = {segment_number.value_or(static_cast<std::uint64_t>(base_) / ss_)};
    auto hb = h.to_bytes();
    std::vector<std::uint8_t> msg = hb;
    msg.insert(msg.end(), body.begin(), body.end());
    if (valid) seal_message_crc(msg, hb.size());
    Lsn lsn = base_ + static_cast<Lsn>(pos_);
    std::copy(msg.begin(), msg.end(), bytes_.begin() + static_cast<long>(slot_ * ss_ + pos_));
    last_lid_ = slot_ * ss_ + pos_;
    pos_ += msg.size();
    return lsn;
  }
  Lsn node(PageId pid, std::size_t len = 4) { return message(MessageKind::InlineNode, pid, body(len, pid)); }
  Lsn link(PageId pid, std::size_t len = 3) { return message(MessageKind::InlineLink, pid, body(len, pid + 1)); }
  Lsn free(PageId pid) { return message(MessageKind::Free, pid, {}); }
  Lsn canceled(PageId pid, std::size_t len = 4) { return message(MessageKind::Canceled, pid, body(len, 0)); }
  Lsn manifest(Lsn required) {
    std::vector<std::uint8_t> b(8);
    put_u64_le(b.data(), static_cast<std::uint64_t>(required));
    return message(MessageKind::BatchManifest, BATCH_MANIFEST_PAGE_ID, b);
  }
  Lsn batch_begin() { return message(MessageKind::BatchBegin, BATCH_MANIFEST_PAGE_ID, {}); }
  Lsn batch_end(Lsn begin) {
    std::vector<std::uint8_t> b(8);
    put_u64_le(b.data(), static_cast<std::uint64_t>(begin));
    return message(MessageKind::BatchEnd, BATCH_MANIFEST_PAGE_ID, b);
  }
  Lsn blob(MessageKind kind, PageId pid, Lsn blob_lsn) {
    std::vector<std::uint8_t> b(8);
    put_u64_le(b.data(), static_cast<std::uint64_t>(blob_lsn));
    return message(kind, pid, b);
  }
  // Closes the segment as the writer does: a Cap, or zeros when fewer than 32 bytes remain.
  void cap() {
    std::span<std::uint8_t> tail(bytes_.data() + slot_ * ss_ + pos_, ss_ - pos_);
    write_segment_tail(tail, {static_cast<std::uint64_t>(base_) / ss_});
    pos_ = ss_;
  }

  Lsn next_lsn() const { return base_ + static_cast<Lsn>(pos_); }
  LogOffset last_lid() const { return last_lid_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

  static std::vector<std::uint8_t> body(std::size_t len, std::uint64_t seed) {
    std::vector<std::uint8_t> b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    return b;
  }

 private:
  std::uint64_t ss_;
  std::vector<std::uint8_t> bytes_;
  std::size_t slot_ = 0;
  Lsn base_ = 0;
  std::size_t pos_ = 0;
  LogOffset last_lid_ = 0;
};

}  // namespace glisk::test
