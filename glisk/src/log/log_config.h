// What the log needs of an open database: the file system it lives on, the database
// directory, the open "db" file, the segment size, whether syncs are skipped (temporary
// databases) and the engine's global error slot. The page cache builds it from the running
// configuration; tests build it over a simulated disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "core/result.h"
#include "core/types.h"
#include "log/file.h"

namespace glisk {

struct LogConfig {
  disk::Fs* fs = &disk::posix_fs();
  std::string dir;
  std::shared_ptr<disk::File> db;
  std::uint64_t segment_size = 524288;
  bool temporary = false;
  std::shared_ptr<GlobalErrorSlot> global_error = std::make_shared<GlobalErrorSlot>();

  std::string blobs_dir() const { return disk::join_path(dir, "blobs"); }
  std::string blob_path(Lsn lsn) const { return disk::join_path(blobs_dir(), std::to_string(lsn)); }
  std::string db_path() const { return disk::join_path(dir, "db"); }

  // Opens (creating when missing) "db" and the blobs directory under `dir`.
  static Result<LogConfig> open(disk::Fs& fs, std::string dir, std::uint64_t segment_size, bool temporary);
};

// errno to the engine's I/O error.
Error io_error(int err);
// An I/O error of a kind with a fixed text ("failed to fill whole buffer", ...).
Error io_error(IoKind kind, std::string text);

}  // namespace glisk
