/*
 * Turns system errors into engine errors and prepares a database directory, creating the blobs
 * directory before opening the database file.
 */
#include "log/log_config.h"

namespace glisk {

Error io_error(int err) { return Error::io(IoError::from_errno(err)); }
Error io_error(IoKind kind, std::string text) { return Error::io(IoError(kind, std::move(text))); }

Result<LogConfig> LogConfig::open(disk::Fs& fs, std::string dir, std::uint64_t segment_size, bool temporary) {
  LogConfig c;
  c.fs = &fs;
  c.dir = std::move(dir);
  c.segment_size = segment_size;
  c.temporary = temporary;
  if (int err = fs.mkdirs(c.blobs_dir())) return io_error(err);
  std::unique_ptr<disk::File> f;
  if (int err = fs.open(c.db_path(), disk::OpenMode::ReadWrite, f)) return io_error(err);
  c.db = std::move(f);
  // Syncing the directory makes a newly created file's name survive a crash; temporary databases
  // skip that cost.
  if (!temporary) {
    if (int err = fs.sync_dir(c.dir)) return io_error(err);
  }
  return c;
}

}  // namespace glisk
