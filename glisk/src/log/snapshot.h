// Snapshots: the compact result of recovery, written only at open.
//
// File "snap." + 16 upper-case hex digits of the stable lsn (".generating" while written):
//   [body][u64 LE body length][u32 LE CRC-32 of the body, as computed]
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/result.h"
#include "core/snapshot_body.h"
#include "log/iterator.h"
#include "log/log_config.h"

namespace glisk {

// Where the IO buffers continue writing: (offset, lsn).
std::pair<std::optional<LogOffset>, std::optional<Lsn>> resume_position(const Snapshot& s,
                                                                        std::uint64_t segment_size);

std::string snapshot_file_name(std::optional<Lsn> stable_lsn);

// Reads the newest snapshot, replays the log after it, repairs the torn tail, writes a new
// snapshot when the replay advanced and removes blobs the recovered log does not reach.
// `reserved`: pages the layer above writes before any other, which a recovered page table
// reaching them must hold.
Result<Snapshot> recover_snapshot(const LogConfig& config, std::span<const PageId> reserved = {});

// With the scan of the segment headers, every fragment the recovered page table refers to
// is checked to be in place before anything is written.
Result<Snapshot> advance_snapshot(LogIter iter, Snapshot snapshot, const LogConfig& config,
                                  const RecoveryScan* scan = nullptr, std::span<const PageId> reserved = {});

Result<void> write_snapshot(const Snapshot& snapshot, const LogConfig& config);

// Paths of the finished snapshot files of the database directory.
Result<std::vector<std::string>> snapshot_files(const LogConfig& config);

}  // namespace glisk
