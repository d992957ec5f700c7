// `CacheInfo`: one logged fragment of a page as the page cache records it and the segment
// accountant charges it. It lives beside the log because the accountant (inside the log)
// and the page cache (above it) both need it, and the log does not include the cache.
#pragma once

#include <cstdint>
#include <string>

#include "core/fmt.h"
#include "core/types.h"

namespace glisk {

struct CacheInfo {
  std::uint64_t ts = 0;
  Lsn lsn = 0;
  DiskPointer pointer;
  std::uint64_t log_size = 0;

  bool operator==(const CacheInfo&) const = default;
  void fmt_debug(std::string& out) const {
    out += format("CacheInfo { ts: {}, lsn: {}, pointer: {:?}, log_size: {} }", ts, lsn, pointer, log_size);
  }
};

}  // namespace glisk
