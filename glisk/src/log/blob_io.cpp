/*
 * Stores, reads and removes blob files, each named by its lsn and guarded by a checksum over the
 * kind byte and data. All disk access goes through config.fs, whose errno results become Result
 * errors or, for a single removal, a log line. The two gc functions share one directory sweep and
 * differ only in the test that picks the lsns to remove.
 */
#include "log/blob_io.h"

#include <cerrno>
#include <charconv>

#include "core/crc32.h"
#include "core/logging.h"

namespace glisk {
namespace {
constexpr const char* kTarget = "glisk::pagecache::blob_io";
}

// Fails if a file for this lsn already exists, because CreateNew never overwrites one.
Result<void> write_blob(const LogConfig& config, MessageKind kind, Lsn lsn, std::span<const std::uint8_t> data) {
  std::string path = config.blob_path(lsn);
  std::unique_ptr<disk::File> f;
  if (int err = config.fs->open(path, disk::OpenMode::CreateNew, f)) return io_error(err);
  // Three data bytes make an 8-byte file: CRC in 0 to 3, kind in 4, data in 5 to 7. Empty data
  // still gives 5 bytes.
  std::vector<std::uint8_t> bytes(5 + data.size());
  bytes[4] = static_cast<std::uint8_t>(kind);
  std::copy(data.begin(), data.end(), bytes.begin() + 5);
  // Computed last, since it covers the kind byte and the data, which must both be in place.
  put_u32_le(bytes.data(), crc32(std::span<const std::uint8_t>(bytes).subspan(4)));
  if (int err = disk::pwrite_all(*f, bytes, 0)) return io_error(err);
  if (!config.temporary) {
    // The content is synced before the directory, and both before returning. Syncing the file
    // alone would not guarantee that its name survives a crash.
    if (int err = f->datasync()) return io_error(err);
    if (int err = config.fs->sync_dir(config.blobs_dir())) return io_error(err);
  }
  GLISK_TRACE(kTarget, "successfully wrote blob at {}", path);
  return ok();
}

Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(Lsn lsn, const LogConfig& config) {
  std::unique_ptr<disk::File> f;
  if (int err = config.fs->open(config.blob_path(lsn), disk::OpenMode::Read, f)) {
    Error e = io_error(err);
    GLISK_DEBUG(kTarget, "failed to open file for blob read at {}: {}", lsn, e);
    return e;
  }
  std::uint64_t len = 0;
  if (int err = f->length(len)) return io_error(err);
  std::vector<std::uint8_t> bytes(len);
  std::size_t got = 0;
  if (int err = disk::pread_fill(*f, bytes, 0, got)) {
    Error e = io_error(err);
    GLISK_DEBUG(kTarget, "failed to read data after the CRC bytes in blob at {}: {}", lsn, e);
    return e;
  }
  // The read can stop short of the length asked for, so the buffer is cut to what arrived before
  // its size is judged.
  bytes.resize(got);
  // Guards the CRC read and the access to bytes[4] below. Exactly 5 bytes is a valid blob with
  // empty data.
  if (bytes.size() < 5) {
    Error e = io_error(IoKind::UnexpectedEof, "failed to fill whole buffer");
    GLISK_DEBUG(kTarget, "failed to read the initial CRC bytes in the blob at {}: {}", lsn, e);
    return e;
  }
  std::uint32_t stored = get_u32_le(bytes.data());
  if (crc32(std::span<const std::uint8_t>(bytes).subspan(4)) != stored) {
    GLISK_WARN(kTarget, "blob {} failed crc check!", lsn);
    // The log offset is not known here, so the pointer carries 0 and only its lsn identifies the
    // blob.
    return Error::corruption(DiskPointer::blob(0, lsn));
  }
  // The kind byte is decoded only after the CRC, which covers it, has matched.
  MessageKind kind = message_kind_from_byte(bytes[4]);
  bytes.erase(bytes.begin(), bytes.begin() + 5);
  return std::pair{kind, std::move(bytes)};
}

void remove_blob_file(Lsn lsn, const LogConfig& config) {
  std::string path = config.blob_path(lsn);
  if (int err = config.fs->unlink(path)) {
    GLISK_DEBUG(kTarget, "removing blob at {} failed: {}", path, io_error(err));
  } else {
    GLISK_TRACE(kTarget, "successfully removed blob at {}", path);
  }
}

namespace {
// Removes the numbered blobs `doomed` selects, logging them with `why`.
Result<void> remove_blobs_where(const LogConfig& config, const std::function<bool(Lsn)>& doomed_lsn, const char* why) {
  std::vector<std::string> names;
  // A folder without "blobs" has no blob to remove; the open creates it once recovery is done.
  if (int err = config.fs->list(config.blobs_dir(), names); err == ENOENT) {
    return ok();
  } else if (err) {
    return io_error(err);
  }
  std::vector<std::string> doomed;
  for (auto& name : names) {
    Lsn v = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    // The whole name must be a number: for "12x" parsing stops at the x, so the file is kept and
    // only warned about. A leading minus is accepted, as lsns are signed.
    if (ec != std::errc() || end != name.data() + name.size()) {
      GLISK_WARN(kTarget, "blobs directory contains unparsable path ({}): {}", disk::join_path(config.blobs_dir(), name),
                 "invalid digit found in string");
      continue;
    }
    if (doomed_lsn(v)) doomed.push_back(disk::join_path(config.blobs_dir(), name));
  }
  if (doomed.empty()) return ok();
  GLISK_WARN(kTarget, "removing {} blobs {}: {:?}", doomed.size(), why, doomed);
  for (auto& path : doomed) {
    // A file that is already gone counts as removed. Any other error ends the sweep, leaving the
    // remaining doomed files in place.
    if (int err = config.fs->unlink(path); err && err != ENOENT) return io_error(err);
  }
  if (!config.temporary) {
    // Makes the removals themselves durable, so that a crash does not bring the names back.
    if (int err = config.fs->sync_dir(config.blobs_dir())) return io_error(err);
  }
  return ok();
}
}  // namespace

Result<void> gc_blobs(const LogConfig& config, Lsn stable_lsn) {
  GLISK_DEBUG(kTarget, "gc_blobs removing any blob with an lsn above {}", stable_lsn);
  // The bound is inclusive: with a stable_lsn of 500, blobs 500 and 612 go and 499 stays.
  return remove_blobs_where(config, [&](Lsn v) { return v >= stable_lsn; }, "that have a higher lsn than our stable log");
}

Result<void> gc_unreferenced_blobs(const LogConfig& config, const std::function<bool(Lsn)>& is_referenced) {
  return remove_blobs_where(config, [&](Lsn v) { return !is_referenced(v); }, "that no recovered page refers to");
}

}  // namespace glisk
