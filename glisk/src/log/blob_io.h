// Blob files: items too large for a log message live in "blobs/<signed decimal lsn>":
//   [CRC-32 of kind byte and data, u32 LE, as computed][kind byte][data]
// A blob is created once (create-new), read with its check, and removed when no live page
// refers to it, when its reservation is aborted, or at open when the recovered log does not
// reach the message naming it.
#pragma once

#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/result.h"
#include "log/format.h"
#include "log/log_config.h"

namespace glisk {

// Writes the blob and, unless the database is temporary, makes it and its directory entry
// durable before returning: the message naming it may become stable right after.
Result<void> write_blob(const LogConfig& config, MessageKind kind, Lsn lsn, std::span<const std::uint8_t> data);

Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(Lsn lsn, const LogConfig& config);

// Never fails: a missing file or a refused removal is only logged.
void remove_blob_file(Lsn lsn, const LogConfig& config);

// Removes every blob whose name is at or above `stable_lsn`; names that are not numbers stay.
Result<void> gc_blobs(const LogConfig& config, Lsn stable_lsn);

// Removes every blob that `is_referenced` rejects: after recovery, blobs no recovered page
// refers to (a replaced fragment whose removal a crash cut short). Names that are not
// numbers stay.
Result<void> gc_unreferenced_blobs(const LogConfig& config, const std::function<bool(Lsn)>& is_referenced);

}  // namespace glisk
