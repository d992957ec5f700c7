// The log handle: reservations of messages in the current IO buffer, reading logged items
// back, durability waits, and the final flush at shutdown.
//
//   auto r = log.reserve(LogKind::Replace, pid, bytes);   // claims and fills a slot
//   ... install the change in memory ...
//   std::move(*r).complete();   // or .abort(): the message stays, as Canceled
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/result.h"
#include "log/iobuf.h"
#include "log/reader.h"

namespace glisk {

class Log;

class Reservation {
 public:
  Reservation(Reservation&& o) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  // An open reservation that goes away finishes as Canceled; a blob written for it stays.
  ~Reservation();

  DiskPointer pointer() const { return pointer_; }
  Lsn lsn() const { return lsn_; }
  // The message's length in the log (header and body).
  std::uint64_t log_size() const { return buf_.size(); }
  // The IO buffer holding the slot (a write batch seals it).
  const std::shared_ptr<IoBuf>& iobuf() const { return iobuf_; }

  Result<std::pair<Lsn, DiskPointer>> complete() &&;
  // Removes a blob written for this reservation, then finishes the message as Canceled.
  Result<std::pair<Lsn, DiskPointer>> abort() &&;
  // Fills in the lsn the batch needs stable and completes the manifest.
  Result<std::pair<Lsn, DiskPointer>> write_batch_manifest(Lsn required) &&;

 private:
  friend class Log;
  Reservation(std::shared_ptr<IoBufs> iobufs, std::shared_ptr<IoBuf> iobuf, std::span<std::uint8_t> buf, Lsn lsn,
              DiskPointer pointer, std::size_t header_len, bool is_blob_rewrite)
      : iobufs_(std::move(iobufs)),
        iobuf_(std::move(iobuf)),
        buf_(buf),
        lsn_(lsn),
        pointer_(pointer),
        header_len_(header_len),
        is_blob_rewrite_(is_blob_rewrite) {}
  Result<std::pair<Lsn, DiskPointer>> flush(bool valid);

  std::shared_ptr<IoBufs> iobufs_;
  std::shared_ptr<IoBuf> iobuf_;
  std::span<std::uint8_t> buf_;
  Lsn lsn_;
  DiskPointer pointer_;
  std::size_t header_len_;
  bool flushed_ = false;
  bool is_blob_rewrite_;
};

// A write batch: its begin record is already complete in the log, and the durable point
// stays below it until `end` has appended the end record. Recovery replays the messages in
// between only when that end record made it to disk.
class Batch {
 public:
  Batch(Batch&& o) noexcept : log_(o.log_), lsn_(o.lsn_), pointer_(o.pointer_), log_size_(o.log_size_) {
    o.log_ = nullptr;
  }
  Batch& operator=(Batch&&) = delete;
  Batch(const Batch&) = delete;
  // A batch left open is never ended here: what it holds may be only part of what its writer
  // meant. It stays without its end record and the database stops with an error.
  ~Batch();

  Lsn lsn() const { return lsn_; }
  DiskPointer pointer() const { return pointer_; }
  std::uint64_t log_size() const { return log_size_; }

  Result<void> end();
  // Leaves the batch without its end record: recovery drops it, and nothing logged after it
  // becomes durable. Only for a database that has stored an error and stops.
  void abandon() { log_ = nullptr; }

 private:
  friend class Log;
  Batch(Log* log, Lsn lsn, DiskPointer pointer, std::uint64_t log_size)
      : log_(log), lsn_(lsn), pointer_(pointer), log_size_(log_size) {}
  Log* log_;
  Lsn lsn_;
  DiskPointer pointer_;
  std::uint64_t log_size_;
};

class Log {
 public:
  static Result<std::unique_ptr<Log>> start(LogConfig config, const Snapshot& snapshot);
  // Flushes and syncs unless a fatal error was stored.
  ~Log();

  // `item` is the serialised item (for a blob rewrite: the 8-byte blob pointer).
  Result<Reservation> reserve(LogKind kind, PageId pid, std::span<const std::uint8_t> item,
                              std::optional<Lsn> blob_rewrite = std::nullopt);
  // An item small enough to stay in the log, serialised by `fill` straight into its slot
  // (exactly `size` bytes), so it is not built elsewhere first and copied.
  template <class Fill>
  Result<Reservation> reserve_inline(LogKind kind, PageId pid, std::size_t size, const Fill& fill) {
    Body body{{}, size, [](const void* f, std::span<std::uint8_t> dest) { (*static_cast<const Fill*>(f))(dest); }, &fill};
    return reserve_body(kind, pid, body);
  }
  Result<LogRead> read(PageId pid, Lsn lsn, DiskPointer ptr);
  // Appends a batch's begin record. Batches do not nest and must not overlap.
  Result<Batch> begin_batch();

  Result<std::uint64_t> flush() { return iobufs_->flush(); }
  Result<std::uint64_t> make_stable(Lsn lsn) { return iobufs_->make_stable(lsn, false); }
  Result<std::uint64_t> roll() { return iobufs_->roll_iobuf(); }

  IoBufs& iobufs() { return *iobufs_; }
  const LogConfig& config() const { return config_; }

 private:
  friend class Batch;
  // A message body: given bytes, or `size` bytes written into the slot by `fill`.
  struct Body {
    std::span<const std::uint8_t> bytes;
    std::size_t size = 0;
    void (*fill)(const void* ctx, std::span<std::uint8_t> dest) = nullptr;
    const void* ctx = nullptr;
  };
  Result<Reservation> reserve_body(LogKind kind, PageId pid, const Body& body);
  Result<Reservation> reserve_message(MessageKind mkind, PageId pid, const Body& item, bool over,
                                      std::optional<Lsn> blob_rewrite);
  Log(LogConfig config, std::shared_ptr<IoBufs> iobufs) : config_(std::move(config)), iobufs_(std::move(iobufs)) {}
  LogConfig config_;
  std::shared_ptr<IoBufs> iobufs_;
};

}  // namespace glisk
