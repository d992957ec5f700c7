/*
 * Appends messages to the log's current IO buffer and reads them back from the file. A message
 * claims a byte range by compare-and-swap on the buffer's packed header word, fills that range,
 * then gives its claim back through `Reservation::flush`, which fixes the kind and checksum first.
 * Each claim must be given back, because its buffer waits for that before it can be written.
 * Batches put a begin and an end record around other messages and register both positions with
 * `IoBufs`. The stored global error stops reservation loops and limits what the destructors do.
 */
#include "log/log.h"

#include <cstring>
#include <thread>

#include "core/fatal.h"
#include "core/logging.h"
#include "log/blob_io.h"

namespace glisk {
namespace {
constexpr const char* kTarget = "glisk::pagecache::logger";

struct Backoff {
  unsigned step = 0;
  void spin() {
    // The pauses double from 1 at step 0 to 64 at step 6; the step then rests at 7 and later calls
    // keep to 64.
    for (unsigned i = 0; i < (1u << std::min(step, 6u)); ++i) __builtin_ia32_pause();
    if (step <= 6) ++step;
  }
  // Unlike `spin`, this gives up the processor once step passes 6, which suits waits that end only
  // when another thread makes progress.
  void snooze() {
    if (step <= 6) {
      for (unsigned i = 0; i < (1u << step); ++i) __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
    if (step <= 10) ++step;
  }
};

// The order of the tests matters: the pages with their own kinds come before the plain Replace
// test, which would otherwise turn the meta page into an ordinary node.
MessageKind choose_kind(PageId pid, LogKind kind, bool blob) {
  if (pid == BATCH_MANIFEST_PAGE_ID && kind == LogKind::Skip && !blob) return MessageKind::BatchManifest;
  if (pid == META_PAGE_ID && kind == LogKind::Replace) return blob ? MessageKind::BlobMeta : MessageKind::InlineMeta;
  if (pid == COUNTER_PAGE_ID && kind == LogKind::Replace && !blob) return MessageKind::Counter;
  if (kind == LogKind::Replace) return blob ? MessageKind::BlobNode : MessageKind::InlineNode;
  if (kind == LogKind::Link) return blob ? MessageKind::BlobLink : MessageKind::InlineLink;
  if (kind == LogKind::Free && !blob) return MessageKind::Free;
  GLISK_FATAL(
      "internal error: entered unreachable code: unexpected combination of PageId, LogKind, and blob status: ({}, {}, {})",
      pid, log_kind_name(kind), blob);
}
}  // namespace

Result<std::unique_ptr<Log>> Log::start(LogConfig config, const Snapshot& snapshot) {
  GLISK_TRY_ASSIGN(auto iobufs, IoBufs::start(config, snapshot));
  return std::unique_ptr<Log>(new Log(std::move(config), std::move(iobufs)));
}

// After a stored error nothing more is flushed, but writes already under way are still waited for.
// Otherwise the sync comes after that wait, so that it covers them, and the error slot is asked
// again because the flush may have filled it.
Log::~Log() {
  if (config_.global_error->has_error()) {
    iobufs_->wait_for_writes();
    return;
  }
  auto r = iobufs_->flush();
  if (r.is_err()) GLISK_ERROR("glisk::pagecache::iobuf", "failed to flush from IoBufs::drop: {}", r.error());
  iobufs_->wait_for_writes();
  if (!config_.temporary && !config_.global_error->has_error()) {
    if (int err = config_.db->sync()) {
      GLISK_ERROR("glisk::pagecache::iobuf", "failed to sync from IoBufs::drop: {}", io_error(err));
    }
  }
  GLISK_DEBUG("glisk::pagecache::iobuf", "IoBufs dropped");
}

Result<Reservation> Log::reserve(LogKind kind, PageId pid, std::span<const std::uint8_t> item,
                                 std::optional<Lsn> blob_rewrite) {
  const std::uint64_t ss = config_.segment_size;
  bool over = over_blob_threshold(item.size(), ss);
  GLISK_ASSERT(!(over && blob_rewrite), "assertion failed: !(over_blob_threshold && blob_rewrite.is_some())");
  // A rewrite passes the 8-byte pointer of an existing blob as its item, so it is far from the
  // threshold itself but must still get a blob kind.
  bool blob = over || blob_rewrite.has_value();
  return reserve_message(choose_kind(pid, kind, blob), pid, Body{item, item.size()}, over, blob_rewrite);
}

Result<Reservation> Log::reserve_body(LogKind kind, PageId pid, const Body& body) {
  GLISK_ASSERT(!over_blob_threshold(body.size, config_.segment_size), "an item filled in place must stay inline");
  return reserve_message(choose_kind(pid, kind, false), pid, body, false, std::nullopt);
}

Result<Reservation> Log::reserve_message(MessageKind mkind, PageId pid, const Body& item, bool over,
                                         std::optional<Lsn> blob_rewrite) {
  const std::uint64_t ss = config_.segment_size;
  // An oversized item goes to its own blob file and leaves just the blob's 8-byte lsn in the log.
  std::uint64_t body_len = over ? 8 : item.size;
  Backoff backoff;
  bool logged_wait = false;
  auto note = [&](const char* text) {
    if (!logged_wait) {
      GLISK_TRACE(kTarget, "{}", text);
      logged_wait = true;
    }
  };
  for (;;) {
    // Asked again on each round, so that a thread waiting for a usable buffer gets out once the
    // database has stopped.
    if (auto e = config_.global_error->get(); e.is_err()) {
      iobufs_->wake_waiters();
      return std::move(e).error();
    }
    std::shared_ptr<IoBuf> buf = iobufs_->current();
    std::uint64_t h = buf->header.load(std::memory_order_acquire);
    if (header::is_sealed(h)) {
      note("io buffer already sealed, spinning");
      backoff.snooze();
      continue;
    }
    GLISK_ASSERT(buf->lsn >= 0, "called `Result::unwrap()` on an `Err` value");
    SegmentNumber segno{static_cast<std::uint64_t>(buf->lsn) / ss};
    // The header's length depends on the segment number, and a retry may find a buffer in another
    // segment, so both lengths are worked out afresh each round.
    std::uint64_t header_len = message_header_len(body_len, segno.value, pid);
    std::uint64_t len = header_len + body_len;
    GLISK_TRACE(kTarget, "reserving buf of len {}", len);
    std::uint64_t off = header::offset(h);
    // The second test keeps a message from starting too near the end, since `read_message` asserts
    // room for a header of maximum length. With capacity 512, offset 400 and length 120, the first
    // test already seals the buffer, as 520 exceeds 512.
    if (off + len > buf->capacity || buf->capacity - off < MAX_MSG_HEADER_LEN) {
      note("io buffer too full, spinning");
      GLISK_TRY(iobufs_->seal_iobuf(buf, h, true));
      backoff.spin();
      continue;
    }
    GLISK_ASSERT(len < (1ull << 24), "assertion `left == right` failed: message length must fit in 24 bits");
    if (header::writers(h) >= header::MAX_WRITERS) {
      note("spinning because our buffer has 127 writers already");
      backoff.snooze();
      continue;
    }
    // One addition moves the offset and the writer count together. If the swap succeeds, the bytes
    // from off to off + len belong to this thread alone: after a claim of 40 bytes at 100, the
    // next one starts at 140. A claim or seal by another thread in between makes the swap fail,
    // and the round starts over.
    std::uint64_t claimed = h + len + header::WRITER;
    if (!buf->header.compare_exchange_weak(h, claimed, std::memory_order_acq_rel)) {
      note("CAS failed while claiming buffer slot, spinning");
      backoff.spin();
      continue;
    }
    GLISK_ASSERT(header::writers(claimed) != 0, "assertion `left != right` failed");
    GLISK_ASSERT(!header::is_sealed(claimed), "assertion failed: !header::is_sealed(claimed)");
    GLISK_ASSERT(buf->lid != UINT64_MAX, "fucked up on iobuf with lsn {}", buf->lsn + static_cast<Lsn>(off));
    Lsn lsn = buf->lsn + static_cast<Lsn>(off);
    LogOffset lid = buf->lid + off;
    GLISK_ASSERT(buf->base + off + len <= buf->buf->len, "assertion failed: (*buf_ptr).1 >= at + len");
    GLISK_TRACE(kTarget, "reserved {} bytes at lsn {} lid {}", len, lsn, lid);
    // This is the lsn of the message's last byte: 1039 for 40 bytes at lsn 1000.
    iobufs_->raise_highest_reserved_lsn(lsn + static_cast<Lsn>(len) - 1);

    std::span<std::uint8_t> slot(buf->bytes() + off, len);
    MessageHeader mh;
    mh.kind = mkind;
    mh.segment_number = segno;
    mh.pid = pid;
    mh.len = body_len;
    std::span<std::uint8_t> dest = slot;
    mh.write_to(dest);
    // A new blob is named by this message's own lsn, while a rewrite keeps the lsn of the blob it
    // points to.
    DiskPointer ptr = over           ? DiskPointer::blob(lid, lsn)
                      : blob_rewrite ? DiskPointer::blob(lid, *blob_rewrite)
                                     : DiskPointer::inline_at(lid);
    // From here on `res` owns the claim and keeps the buffer alive, so every way out of the
    // function gives the slot back.
    Reservation res(iobufs_, std::move(buf), slot, lsn, ptr, header_len, blob_rewrite.has_value());
    if (over) {
      // The blob is written while the claim still holds the buffer back, so the message cannot
      // reach the disk ahead of the blob it names.
      auto w = write_blob(config_, mkind, lsn, item.bytes);
      if (w.is_err()) {
        // The slot must still be given back, or its buffer could never be written.
        std::memset(dest.data(), 0, dest.size());
        auto a = res.flush(false);
        if (a.is_err()) config_.global_error->set(a.error());
        return std::move(w).error();
      }
      put_u64_le(dest.data(), static_cast<std::uint64_t>(lsn));
    } else if (item.fill) {
      item.fill(item.ctx, dest);
    } else if (!item.bytes.empty()) {
      std::memcpy(dest.data(), item.bytes.data(), item.bytes.size());
    }
    return res;
  }
}

// Both paths read from files, not from the IO buffers, so each first waits until the lsn it needs
// is stable. A blob pointer leads straight to the blob file without reading its log message; the
// kind comes from that file. The expected segment number is the lsn divided by the segment size:
// lsn 1050000 with segments of 524288 gives 2.
Result<LogRead> Log::read(PageId pid, Lsn lsn, DiskPointer ptr) {
  GLISK_TRACE(kTarget, "reading log lsn {} ptr {:?}", lsn, ptr);
  GLISK_ASSERT(lsn >= 0, "called `Result::unwrap()` on an `Err` value");
  SegmentNumber expected{static_cast<std::uint64_t>(lsn) / config_.segment_size};
  if (ptr.is_blob()) {
    GLISK_TRY(iobufs_->make_stable(ptr.blob_lsn(), true));
    GLISK_TRY_ASSIGN(auto blob, read_blob(ptr.blob_lsn(), config_));
    LogRead out;
    out.kind = LogRead::Kind::Blob;
    out.header.kind = blob.first;
    out.header.segment_number = expected;
    out.header.pid = pid;
    out.bytes = std::move(blob.second);
    out.blob_lsn = ptr.blob_lsn();
    return out;
  }
  GLISK_TRY(iobufs_->make_stable(lsn, true));
  return read_message(FileSource(*config_.db), ptr.lid(), expected, config_);
}

Result<Batch> Log::begin_batch() {
  GLISK_TRY_ASSIGN(Reservation r, reserve_message(MessageKind::BatchBegin, BATCH_MANIFEST_PAGE_ID, Body{}, false, std::nullopt));
  // Registered before the record can reach the disk, so the durable point never passes it
  // while the batch is open.
  iobufs_->open_batch(r.lsn());
  Batch batch(this, r.lsn(), r.pointer(), r.log_size());
  // If this fails, `batch` is destroyed while still open, and its destructor stops the database.
  GLISK_TRY(std::move(r).complete());
  return batch;
}

Result<void> Batch::end() {
  GLISK_ASSERT(log_ != nullptr, "ending a write batch that was already ended");
  // Cleared before anything can fail, so the destructor stays quiet and a failure is reported
  // through the result alone.
  Log* log = std::exchange(log_, nullptr);
  std::uint8_t body[8];
  // The end record carries the lsn of its begin record, which ties the two together for replay.
  put_u64_le(body, static_cast<std::uint64_t>(lsn_));
  GLISK_TRY_ASSIGN(Reservation r,
                   log->reserve_message(MessageKind::BatchEnd, BATCH_MANIFEST_PAGE_ID, Log::Body{body, sizeof body}, false,
                                        std::nullopt));
  GLISK_TRACE("glisk::pagecache::reservation", "ending write batch begun at lsn {} with its end record at lsn {}", lsn_,
              r.lsn());
  // Told the end record's last byte while the claim still holds the buffer back, so the batch's
  // extent is known before that record can reach the disk.
  log->iobufs_->close_batch(lsn_, r.lsn() + static_cast<Lsn>(r.log_size()) - 1);
  GLISK_TRY(std::move(r).complete());
  return ok();
}

Batch::~Batch() {
  Log* log = log_;
  // A batch that was ended, abandoned or moved from has no log and needs nothing here.
  if (!log || log->config().global_error->has_error()) return;
  // Nobody said the batch is whole (its writer failed or threw): it gets no end record, so
  // recovery drops it. The durable point cannot pass an open batch, so the database stops.
  log->config().global_error->set(
      Error::reportable_bug(format("the write batch begun at lsn {} was left open without its end", lsn_)));
  log->iobufs().wake_waiters();
}

Reservation::Reservation(Reservation&& o) noexcept
    : iobufs_(std::move(o.iobufs_)),
      iobuf_(std::move(o.iobuf_)),
      buf_(o.buf_),
      lsn_(o.lsn_),
      pointer_(o.pointer_),
      header_len_(o.header_len_),
      flushed_(o.flushed_),
      is_blob_rewrite_(o.is_blob_rewrite_) {
  // The source must count as flushed, or its destructor would give back the same claim a second
  // time.
  o.flushed_ = true;
}

Reservation::~Reservation() {
  if (flushed_) return;
  auto r = flush(false);
  // A destructor cannot return the failure, so it goes to the global error slot.
  if (r.is_err()) iobufs_->config().global_error->set(r.error());
}

// Byte 4 holds the kind and is covered by the checksum, so it must be changed before sealing.
// Leaving the reservation comes last, because the buffer may be written as soon as its writers are
// gone. The flag is set first, so a failure on the way is not followed by a second attempt in the
// destructor.
Result<std::pair<Lsn, DiskPointer>> Reservation::flush(bool valid) {
  GLISK_ASSERT(!flushed_, "flushing already-flushed reservation!");
  flushed_ = true;
  if (!valid) buf_[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
  seal_message_crc(buf_, header_len_);
  GLISK_TRY(iobufs_->exit_reservation(iobuf_));
  return std::pair{lsn_, pointer_};
}

Result<std::pair<Lsn, DiskPointer>> Reservation::complete() && { return flush(true); }

Result<std::pair<Lsn, DiskPointer>> Reservation::abort() && {
  // A rewrite's blob was there before this reservation and must outlive its abort.
  if (pointer_.is_blob() && !is_blob_rewrite_) {
    GLISK_TRACE("glisk::pagecache::reservation", "removing blob for aborted reservation at lsn {:?}", pointer_);
    remove_blob_file(pointer_.blob_lsn(), iobufs_->config());
  }
  return flush(false);
}

Result<std::pair<Lsn, DiskPointer>> Reservation::write_batch_manifest(Lsn required) && {
  GLISK_TRACE("glisk::pagecache::reservation",
              "writing batch required stable lsn {} into BatchManifest at lid {} peg_lsn {}", required, pointer_.lid(),
              lsn_);
  // A manifest that would require no more than its own lsn is cancelled instead of recorded.
  if (required == lsn_) return std::move(*this).abort();
  buf_[4] = static_cast<std::uint8_t>(MessageKind::BatchManifest);
  GLISK_ASSERT(buf_.size() - header_len_ == 8, "assertion `left == right` failed: manifest body must be 8 bytes");
  put_u64_le(buf_.data() + header_len_, static_cast<std::uint64_t>(required));
  // The requirement is registered before `flush` lets the buffer go, while the manifest is still
  // held back.
  iobufs_->mark_batch(lsn_, required);
  return flush(true);
}

}  // namespace glisk
