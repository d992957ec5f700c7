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

class Log {
 public:
  static Result<std::unique_ptr<Log>> start(LogConfig config, const Snapshot& snapshot);
  // Flushes and syncs unless a fatal error was stored.
  ~Log();

  // `item` is the serialised item (for a blob rewrite: the 8-byte blob pointer).
  Result<Reservation> reserve(LogKind kind, PageId pid, std::span<const std::uint8_t> item,
                              std::optional<Lsn> blob_rewrite = std::nullopt);
  Result<LogRead> read(PageId pid, Lsn lsn, DiskPointer ptr);

  Result<std::uint64_t> flush() { return iobufs_->flush(); }
  Result<std::uint64_t> make_stable(Lsn lsn) { return iobufs_->make_stable(lsn, false); }
  Result<std::uint64_t> roll() { return iobufs_->roll_iobuf(); }

  IoBufs& iobufs() { return *iobufs_; }
  const LogConfig& config() const { return config_; }

 private:
  Log(LogConfig config, std::shared_ptr<IoBufs> iobufs) : config_(std::move(config)), iobufs_(std::move(iobufs)) {}
  LogConfig config_;
  std::shared_ptr<IoBufs> iobufs_;
};

}  // namespace glisk
