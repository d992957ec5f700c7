// glisk shared scalar types: PageId, Lsn, LogOffset, the reserved page ids, and
// DiskPointer (where a logged item lives: Inline(offset) or Blob(offset, blob lsn)).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace glisk {

using PageId = std::uint64_t;
using Lsn = std::int64_t;
using LogOffset = std::uint64_t;

inline constexpr PageId META_PAGE_ID = 0;
inline constexpr PageId COUNTER_PAGE_ID = 1;
inline constexpr PageId BATCH_MANIFEST_PAGE_ID = UINT64_MAX - 666;  // 18446744073709550949

class DiskPointer {
 public:
  static DiskPointer inline_at(LogOffset lid) { return DiskPointer(lid, 0, false); }
  static DiskPointer blob(LogOffset lid, Lsn blob_lsn) { return DiskPointer(lid, blob_lsn, true); }
  DiskPointer() = default;

  bool is_inline() const { return !is_blob_; }
  bool is_blob() const { return is_blob_; }
  LogOffset lid() const { return lid_; }
  // The lsn naming the blob file; only meaningful for a blob pointer.
  Lsn blob_lsn() const { return blob_lsn_; }

  bool operator==(const DiskPointer&) const = default;

  // "Inline(5)" or "Blob(300, 7)".
  void fmt_debug(std::string& out) const;
  void fmt_display(std::string& out) const { fmt_debug(out); }

 private:
  DiskPointer(LogOffset lid, Lsn blob, bool is_blob) : lid_(lid), blob_lsn_(blob), is_blob_(is_blob) {}
  LogOffset lid_ = 0;
  Lsn blob_lsn_ = 0;
  bool is_blob_ = false;
};

}  // namespace glisk
