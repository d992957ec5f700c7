/*
 * Translates between the page cache's log interface and the real Log. The starter turns the
 * database settings into a LogConfig, recovers a snapshot and starts a Log from it, which CacheLog
 * then owns. Reservations and batches come back wrapped as cache::Reservation, and reads are
 * copied into the cache's own status and content types. Replace marks, link marks and cleaning
 * requests go straight to the log's io buffers.
 */
#include "log/cache_log.h"

#include "core/fatal.h"
#include "log/snapshot.h"

namespace glisk {
namespace {

// Owns one log reservation. complete, abort and write_batch_manifest each move r_ away, so only
// one of them may be called, and only once.
class CacheReservation final : public cache::Reservation {
 public:
  explicit CacheReservation(glisk::Reservation r) : r_(std::move(r)) {}
  Lsn lsn() const override { return r_.lsn(); }
  DiskPointer pointer() const override { return r_.pointer(); }
  std::uint64_t log_size() const override { return r_.log_size(); }
  Result<void> complete() override { return drop_value(std::move(r_).complete()); }
  Result<void> abort() override { return drop_value(std::move(r_).abort()); }
  Result<void> write_batch_manifest(Lsn required) override {
    return drop_value(std::move(r_).write_batch_manifest(required));
  }
  const glisk::Reservation& inner() const { return r_; }

 private:
  // The log reports the final lsn and pointer, but the cache interface wants only success or
  // failure, so the pair is dropped and the error kept.
  static Result<void> drop_value(Result<std::pair<Lsn, DiskPointer>> r) {
    if (r.is_err()) return std::move(r).error();
    return ok();
  }
  glisk::Reservation r_;
};

// A write batch as the page cache's seam sees it: the begin record is complete already;
// completing the "manifest" appends the end record, aborting leaves the batch torn.
class CacheBatch final : public cache::Reservation {
 public:
  explicit CacheBatch(glisk::Batch b) : b_(std::move(b)) {}
  Lsn lsn() const override { return b_.lsn(); }
  DiskPointer pointer() const override { return b_.pointer(); }
  std::uint64_t log_size() const override { return b_.log_size(); }
  // Appends the end record through the same call as write_batch_manifest, so a batch must be
  // finished through one of the two, not both.
  Result<void> complete() override { return b_.end(); }
  Result<void> abort() override {
    b_.abandon();
    return ok();
  }
  // The required lsn is ignored here: Batch::end takes no such argument.
  Result<void> write_batch_manifest(Lsn) override { return b_.end(); }

 private:
  glisk::Batch b_;
};

// Passes an error through untouched and moves a successful reservation onto the heap. The result
// is built as a base-class pointer so that it matches the interface's return type.
Result<std::unique_ptr<cache::Reservation>> wrap(Result<glisk::Reservation> r) {
  if (r.is_err()) return std::move(r).error();
  return std::unique_ptr<cache::Reservation>(new CacheReservation(std::move(r).value()));
}

// Inline and blob forms of the same item fold into one content type, since where the bytes lived
// is already told by the read status. Kinds that carry no page content become Other.
cache::LogRead::Content content_of(MessageKind k) {
  using C = cache::LogRead::Content;
  switch (k) {
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: return C::Node;
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return C::Link;
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta: return C::Meta;
    case MessageKind::Counter: return C::Counter;
    case MessageKind::Free: return C::Free;
    default: return C::Other;
  }
}

}  // namespace

LogConfig log_config_of(const RunningConfig& config) {
  LogConfig c;
  c.fs = &disk::posix_fs();
  c.dir = config.get_path().string();
  // The file is built over the descriptor the database already has open. Passing config.file() as
  // owner keeps that handle alive as long as this file object, which does not close the descriptor
  // itself.
  c.db = disk::file_over_fd(config.file()->fd(), config.file(), (config.get_path() / "db").string());
  c.segment_size = config->segment_size;
  c.temporary = config->temporary;
  c.global_error = config->global_error;
  return c;
}

Result<Snapshot> CacheLogStarter::recover_snapshot(const RunningConfig& config) {
  // The page cache writes the META page and then the id counter before any other page.
  static constexpr PageId kReserved[] = {META_PAGE_ID, COUNTER_PAGE_ID};
  return glisk::recover_snapshot(log_config_of(config), kReserved);
}

Result<std::unique_ptr<cache::Log>> CacheLogStarter::start(const RunningConfig& config, const Snapshot& snapshot) {
  GLISK_TRY_ASSIGN(auto log, glisk::Log::start(log_config_of(config), snapshot));
  return std::unique_ptr<cache::Log>(new CacheLog(std::move(log)));
}

Result<std::unique_ptr<cache::Reservation>> CacheLog::reserve(PageId pid, LogKind kind, const Update* item,
                                                              const Guard&) {
  // With no item, the message is reserved with an empty body.
  if (!item) return wrap(log_->reserve(kind, pid, {}));
  std::size_t size = item->serialized_size();
  // An item over the threshold is serialized into its own vector and handed to the log whole.
  // Smaller ones are written straight into their log slot below, which saves that extra buffer.
  if (over_blob_threshold(size, log_->config().segment_size)) return wrap(log_->reserve(kind, pid, item->serialize()));
  // The lambda holds only the item pointer, so the item must stay alive and unchanged while it can
  // run. A change after `size` was taken would no longer fit the slot exactly.
  return wrap(log_->reserve_inline(kind, pid, size, [item](std::span<std::uint8_t> dest) {
    Writer w(dest);
    item->serialize_into(w);
    // Catches a serialized_size that is larger than what serialize_into really wrote, which would
    // leave stray bytes in the message.
    GLISK_ASSERT(w.remaining() == 0, "serialising an item left {} bytes of its log slot unwritten", w.remaining());
  }));
}

Result<std::unique_ptr<cache::Reservation>> CacheLog::reserve_blob_rewrite(PageId pid, Lsn blob_lsn, const Guard&) {
  std::uint8_t bytes[8];
  put_u64_le(bytes, static_cast<std::uint64_t>(blob_lsn));
  // The body is just the blob's lsn as 8 little-endian bytes, so the blob data is not written
  // again: lsn 300 becomes 2C 01 followed by six zero bytes. The lsn is also passed on its own,
  // beside the body.
  return wrap(log_->reserve(LogKind::Replace, pid, bytes, blob_lsn));
}

Result<std::unique_ptr<cache::Reservation>> CacheLog::reserve_batch_manifest(const Guard&) {
  GLISK_TRY_ASSIGN(glisk::Batch b, log_->begin_batch());
  return std::unique_ptr<cache::Reservation>(new CacheBatch(std::move(b)));
}

Result<cache::LogRead> CacheLog::read(PageId pid, Lsn lsn, DiskPointer pointer) {
  GLISK_TRY_ASSIGN(auto r, log_->read(pid, lsn, pointer));
  using S = cache::LogRead::Status;
  cache::LogRead out;
  switch (r.kind) {
    case glisk::LogRead::Kind::Inline: out.status = S::Inline; break;
    case glisk::LogRead::Kind::Blob: out.status = S::Blob; break;
    case glisk::LogRead::Kind::Canceled: out.status = S::Canceled; break;
    case glisk::LogRead::Kind::Cap: out.status = S::Cap; break;
    case glisk::LogRead::Kind::Corrupted: out.status = S::Corrupted; break;
    case glisk::LogRead::Kind::DanglingBlob: out.status = S::DanglingBlob; break;
    case glisk::LogRead::Kind::BatchManifest:
    case glisk::LogRead::Kind::BatchBegin:
    // The cache has one status for all batch records, so the three log kinds share it.
    case glisk::LogRead::Kind::BatchEnd: out.status = S::BatchManifest; break;
  }
  out.content = content_of(r.header.kind);
  out.kind_name = std::string(message_kind_name(r.header.kind));
  out.pid = r.header.pid;
  out.segment_number = r.header.segment_number.value;
  // Moves the body out of the log's result, so r.bytes must not be used after this.
  out.body = std::move(r.bytes);
  return out;
}

Result<void> CacheLog::queue_replace_mark(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                                          const CacheInfo& new_cache_info, const Guard&) {
  return log_->iobufs().queue_replace_mark(pid, lsn, old_cache_infos, new_cache_info);
}

void CacheLog::push_link_mark(PageId pid, const CacheInfo& new_cache_info) {
  log_->iobufs().queue_link_mark(pid, new_cache_info);
}

std::optional<std::pair<PageId, LogOffset>> CacheLog::clean_pop() { return log_->iobufs().to_clean()->pop(); }

Result<std::uint64_t> CacheLog::roll_iobuf(const Guard&) { return log_->roll(); }

Result<void> CacheLog::seal_iobuf_of(const cache::Reservation& r, const Guard&) {
  // A batch holds no slot open: there is nothing to seal for it.
  const auto* held = dynamic_cast<const CacheReservation*>(&r);
  if (!held) return ok();
  const auto& buf = held->inner().iobuf();
  // The header is loaded here, with acquire order, and handed over as the state the caller saw;
  // the buffer is the one this reservation holds.
  return log_->iobufs().seal_iobuf(buf, buf->header.load(std::memory_order_acquire), false);
}

Result<std::uint64_t> CacheLog::flush() { return log_->flush(); }

Lsn CacheLog::highest_reserved_lsn() const { return log_->iobufs().highest_reserved_lsn(); }

Lsn CacheLog::stable_lsn() const { return log_->iobufs().stable_lsn(); }

Result<void> CacheLog::sync_file() {
  // A temporary database makes no promise to survive a crash, so the sync is skipped and reported
  // as success.
  if (log_->config().temporary) return ok();
  if (int err = log_->config().db->sync()) return io_error(err);
  return ok();
}

}  // namespace glisk
