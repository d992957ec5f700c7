#include "log/snapshot.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_set>

#include "core/crc32.h"
#include "core/fmt.h"
#include "core/logging.h"
#include "log/blob_io.h"
#include "log/format.h"
#include "log/reader.h"

namespace glisk {
namespace {
constexpr const char* kTarget = "glisk::pagecache::snapshot";
// The page table addresses 2^37 ids; a stored id beyond it can only come from damage.
constexpr PageId kMaxPageId = PageId{1} << 37;

Lsn mod(Lsn a, std::uint64_t ss) { return a % static_cast<Lsn>(ss); }

// Only exact names count: a stray "snap.old" must not outrank the real snapshots.
bool is_snapshot_name(const std::string& name) {
  if (name.size() != 5 + 16 || name.compare(0, 5, "snap.") != 0) return false;
  return std::all_of(name.begin() + 5, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  });
}

Result<void> zero_range(const LogConfig& config, LogOffset at, std::uint64_t len) {
  if (int err = config.db->zero_range(at, len)) return io_error(err);
  return ok();
}

Result<void> sync_db(const LogConfig& config) {
  if (config.temporary) return ok();
  if (int err = config.db->sync()) return io_error(err);
  return ok();
}

// An entry no replayed item set has no location; recovery resolves it before the snapshot
// is written. Trailing ones are dropped (their ids are handed out again); interior ones become
// Free anchored at a live location so that the accountant can charge them.
void resolve_uninitialized(Snapshot& s, std::optional<std::pair<Lsn, DiskPointer>> anchor) {
  while (!s.pt.empty() && s.pt.back().is_uninitialized()) s.pt.pop_back();
  for (auto& st : s.pt) {
    if (st.is_uninitialized() && anchor) st = PageState::free(anchor->first, anchor->second);
  }
}

// Where the log holds `lsn`, for naming it in a refusal: its file offset, or where the file
// ends when no slot holds its segment.
std::string where_lsn(const RecoveryScan& scan, Lsn lsn, std::uint64_t segment_size) {
  const auto ss = static_cast<Lsn>(segment_size);
  auto it = scan.ordering.find(lsn - lsn % ss);
  if (it != scan.ordering.end()) return format("file offset {}", it->second + static_cast<LogOffset>(lsn % ss));
  return format("file offset {}, where the file ends without it", scan.file_len);
}

// Every fragment the recovered page table refers to must still be where it was written:
// in a slot whose header holds the fragment's segment, inside the file, and a blob's file
// present. A damaged header, a truncated file or a lost blob below the durable point shows
// here, before recovery changes a byte, instead of at the first read of the page; so does a
// fragment whose bytes no longer match the checksum they were written with, however old.
Result<void> check_fragments(const Snapshot& s, const RecoveryScan& scan, const LogConfig& config,
                             std::span<const PageId> reserved) {
  const auto ss = static_cast<Lsn>(config.segment_size);
  std::vector<std::string> names;
  if (int err = config.fs->list(config.blobs_dir(), names); err && err != ENOENT) return io_error(err);
  std::unordered_set<std::string> blobs(names.begin(), names.end());
  auto refuse = [&](PageId pid, const Frag& f, const std::string& wrong) -> Error {
    GLISK_ERROR(kTarget, "page {} fragment at lsn {} lid {}: expected {}", pid, f.lsn, f.pointer.lid(), wrong);
    return Error::corruption_found(format("{}: page {} has a fragment at file offset {} (lsn {}): expected {}",
                                          config.db_path(), pid, f.pointer.lid(), f.lsn, wrong),
                                   f.pointer);
  };
  // The pages the layer above writes first, before any other: a page table that reaches
  // one of them without a fragment for it lost messages the log held.
  for (PageId pid : reserved) {
    if (pid < s.pt.size() && !s.pt[pid].is_present()) {
      GLISK_ERROR(kTarget, "reserved page {} has no fragment in the recovered log", pid);
      const Lsn from = s.stable_lsn.value_or(0);
      return Error::corruption_found(format(
          "{}: expected a fragment of the reserved page {} in the log replayed from lsn {} ({}) through file offset {}, "
          "as the recovered pages reach page {}",
          config.db_path(), pid, from, where_lsn(scan, from, config.segment_size), scan.file_len, s.pt.size() - 1));
    }
  }
  // Where each fragment lies is checked first; their bytes then, a segment read at a time.
  std::vector<std::pair<PageId, const Frag*>> placed;
  for (PageId pid = 0; pid < s.pt.size(); ++pid) {
    const PageState& st = s.pt[pid];
    if (!st.is_present()) continue;
    auto check = [&](const Frag& f) -> Result<void> {
      const LogOffset lid = f.pointer.lid();
      const LogOffset slot = lid - lid % static_cast<LogOffset>(ss);
      auto h = scan.headers.find(slot);
      std::string wrong;
      if (h == scan.headers.end()) {
        wrong = format("a valid segment header at file offset {}", slot);
      } else if (h->second != f.lsn - f.lsn % ss) {
        wrong = format("the segment at file offset {} to hold lsn {}, not {}", slot, f.lsn - f.lsn % ss, h->second);
      } else if (lid + f.size > scan.file_len) {
        wrong = format("the file to reach offset {}, not end at {}", lid + f.size, scan.file_len);
      } else if (f.pointer.is_blob() && !blobs.count(std::to_string(f.pointer.blob_lsn()))) {
        wrong = format("the blob file {}", config.blob_path(f.pointer.blob_lsn()));
      } else if (lid % static_cast<LogOffset>(ss) < SEG_HEADER_LEN ||
                 static_cast<LogOffset>(ss) - lid % static_cast<LogOffset>(ss) < MAX_MSG_HEADER_LEN) {
        wrong = "a message to start past the segment header and before the segment's last 32 bytes";
      } else {
        placed.emplace_back(pid, &f);
        return ok();
      }
      return refuse(pid, f, wrong);
    };
    GLISK_TRY(check(st.base));
    for (const Frag& f : st.frags) GLISK_TRY(check(f));
  }
  std::sort(placed.begin(), placed.end(),
            [](const auto& a, const auto& b) { return a.second->pointer.lid() < b.second->pointer.lid(); });
  std::vector<std::uint8_t> seg;
  LogOffset loaded = ~LogOffset{0};
  for (auto [pid, f] : placed) {
    const LogOffset lid = f->pointer.lid();
    const LogOffset slot = lid - lid % static_cast<LogOffset>(ss);
    if (slot != loaded) {
      seg.resize(std::min<std::uint64_t>(config.segment_size, scan.file_len - slot));
      GLISK_TRY(FileSource(*config.db).read_exact(slot, seg));
      loaded = slot;
    }
    auto r = read_message(SegmentCopy(seg, slot), lid, SegmentNumber{static_cast<std::uint64_t>(f->lsn / ss)}, config);
    if (!r && !r.error().is_corruption() && !(r.error().is_io() && r.error().io_error().kind() == IoKind::UnexpectedEof))
      return std::move(r).error();
    if (r && (r->kind == LogRead::Kind::Inline || r->kind == LogRead::Kind::Blob) && r->header.pid == pid) continue;
    return refuse(pid, *f,
                  f->pointer.is_blob()
                      ? format("a whole message of this page with a matching checksum, and the blob file {} whole",
                               config.blob_path(f->pointer.blob_lsn()))
                      : std::string("a whole message of this page with a matching checksum"));
  }
  return ok();
}

}  // namespace

std::pair<std::optional<LogOffset>, std::optional<Lsn>> resume_position(const Snapshot& s,
                                                                        std::uint64_t segment_size) {
  if (!s.stable_lsn) return {std::nullopt, std::nullopt};
  Lsn st = *s.stable_lsn;
  auto ss = static_cast<Lsn>(segment_size);
  if (!s.active_segment) {
    Lsn r = mod(st, segment_size) == 0 ? st : st - mod(st, segment_size) + ss;
    return {std::nullopt, r};
  }
  return {*s.active_segment + static_cast<LogOffset>(mod(st, segment_size)), st};
}

std::string snapshot_file_name(std::optional<Lsn> stable_lsn) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "snap.%016llX", static_cast<unsigned long long>(stable_lsn.value_or(0)));
  return buf;
}

Result<std::vector<std::string>> snapshot_files(const LogConfig& config) {
  std::vector<std::string> names;
  if (int err = config.fs->list(config.dir, names)) return io_error(err);
  std::vector<std::string> out;
  for (auto& n : names) {
    if (is_snapshot_name(n)) out.push_back(disk::join_path(config.dir, n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> write_snapshot(const Snapshot& snapshot, const LogConfig& config) {
  GLISK_TRACE(kTarget, "writing snapshot {:?}", snapshot.stable_lsn);
  std::vector<std::uint8_t> bytes = snapshot.serialize();
  std::uint64_t body_len = bytes.size();
  std::uint32_t crc = crc32(bytes);
  bytes.resize(body_len + 12);
  put_u64_le(bytes.data() + body_len, body_len);
  put_u32_le(bytes.data() + body_len + 8, crc);

  std::string final_path = disk::join_path(config.dir, snapshot_file_name(snapshot.stable_lsn));
  std::string tmp_path = final_path + ".generating";
  if (int err = config.fs->mkdirs(disk::parent_dir(tmp_path))) return io_error(err);
  {
    std::unique_ptr<disk::File> f;
    if (int err = config.fs->open(tmp_path, disk::OpenMode::CreateTruncate, f)) return io_error(err);
    if (int err = disk::pwrite_all(*f, bytes, 0)) return io_error(err);
    if (int err = f->sync()) return io_error(err);
  }
  GLISK_TRACE(kTarget, "wrote snapshot to {}", tmp_path);
  if (int err = config.fs->rename(tmp_path, final_path)) return io_error(err);
  // The rename must be on disk before older snapshots go, or a crash could leave none.
  if (!config.temporary) {
    if (int err = config.fs->sync_dir(config.dir)) return io_error(err);
  }
  GLISK_TRACE(kTarget, "renamed snapshot to {}", final_path);
  GLISK_TRY_ASSIGN(auto files, snapshot_files(config));
  for (auto& path : files) {
    if (path == final_path) continue;
    GLISK_DEBUG(kTarget, "removing old snapshot file {}", path);
    if (int err = config.fs->unlink(path)) {
      GLISK_WARN(kTarget, "failed to remove old snapshot file, maybe snapshot race? {}", io_error(err));
    }
  }
  return ok();
}

Result<Snapshot> advance_snapshot(LogIter iter, Snapshot snapshot, const LogConfig& config, const RecoveryScan* scan,
                                  std::span<const PageId> reserved) {
  const std::uint64_t ss = config.segment_size;
  GLISK_TRACE(kTarget, "building on top of old snapshot: {:?}", snapshot.stable_lsn);
  const std::optional<Lsn> old_stable = snapshot.stable_lsn;
  std::optional<std::pair<Lsn, DiskPointer>> anchor;

  for (;;) {
    GLISK_TRY_ASSIGN(auto next, iter.next());
    if (!next) break;
    const LogItem& item = *next;
    GLISK_TRACE(kTarget, "in advance_snapshot looking at item with pid {} lsn {} ptr {:?}", item.pid, item.lsn,
                item.ptr);
    if (snapshot.stable_lsn && item.lsn < *snapshot.stable_lsn) {
      GLISK_TRACE(kTarget, "continuing in advance_snapshot, lsn {} ptr {:?} stable_lsn {}", item.lsn, item.ptr,
                  *snapshot.stable_lsn);
      continue;
    }
    // A logged item that cannot be applied: named by where it lies.
    auto unfit = [&](std::string_view expected) {
      return Error::corruption_found(
          format("{} at file offset {} (lsn {}): expected {}", config.db_path(), item.ptr.lid(), item.lsn, expected));
    };
    if (iter.max_lsn() && item.lsn >= *iter.max_lsn()) {
      GLISK_ERROR(kTarget, "lsn {} >= iter max_lsn {}", item.lsn, *iter.max_lsn());
      return unfit(format("an item below the end of the recovered log at lsn {}", *iter.max_lsn()));
    }
    std::size_t old_len = snapshot.pt.size();
    if (item.pid >= snapshot.pt.size()) {
      // Page ids near the top of the range belong to the engine (manifests, caps), never to a page.
      if (item.pid >= kMaxPageId) {
        GLISK_ERROR(kTarget, "pid {} of a logged item is above the page table's limit", item.pid);
        return unfit(format("an item of a page id below {}, not {}", kMaxPageId, item.pid));
      }
      snapshot.pt.resize(item.pid + 1, PageState::uninitialized());
    }
    PageState& st = snapshot.pt[item.pid];
    switch (item.kind) {
      case LogKind::Replace:
        GLISK_TRACE(kTarget, "compact of pid {} at ptr {:?} lsn {}", item.pid, item.ptr, item.lsn);
        st = PageState::present(Frag{item.lsn, item.ptr, item.length});
        anchor = std::pair{item.lsn, item.ptr};
        break;
      case LogKind::Free:
        GLISK_TRACE(kTarget, "free of pid {} at ptr {:?} lsn {}", item.pid, item.ptr, item.lsn);
        st = PageState::free(item.lsn, item.ptr);
        anchor = std::pair{item.lsn, item.ptr};
        break;
      case LogKind::Link:
        if (st.is_present()) {
          GLISK_TRACE(kTarget, "append of pid {} at lid {:?} lsn {}", item.pid, item.ptr, item.lsn);
          Lsn last = st.frags.empty() ? st.base.lsn : st.frags.back().lsn;
          if (last < item.lsn) {
            st.frags.push_back(Frag{item.lsn, item.ptr, item.length});
          } else {
            GLISK_DEBUG(kTarget, "skipping merging item {} into existing PageState::Present({:?})", item.lsn,
                        st.frags);
          }
        } else {
          GLISK_TRACE(kTarget, "skipping dangling append of pid {} at lid {:?} lsn {}", item.pid, item.ptr, item.lsn);
          if (item.pid >= old_len) {
            if (!snapshot.pt.back().is_uninitialized()) {
              GLISK_ERROR(kTarget, "expected previous page state to be uninitialized");
              return unfit(format("a link to page {}, which no earlier item made", item.pid));
            }
            snapshot.pt.pop_back();
          }
        }
        break;
      case LogKind::Skip:
      case LogKind::Corrupted:
        GLISK_ERROR(kTarget, "unexpected messagekind in snapshot application for pid {}: {}", item.pid,
                    log_kind_name(item.kind));
        return unfit(format("a page's item, not one of kind {}", log_kind_name(item.kind)));
    }
  }

  if (scan) GLISK_TRY(check_fragments(snapshot, *scan, config, reserved));

  const auto sss = static_cast<Lsn>(ss);
  if (!iter.cur_lsn() || (!snapshot.stable_lsn && *iter.cur_lsn() <= 0)) {
    if (snapshot.stable_lsn) {
      GLISK_TRACE(kTarget, "no recovery progress happened since the last snapshot was generated, returning the previous one");
    } else {
      GLISK_TRACE(kTarget, "db is empty, returning default snapshot");
      if (!(snapshot == Snapshot{})) {
        GLISK_ERROR(kTarget, "expected snapshot to be Snapshot::default");
        return Error::corruption();
      }
    }
  } else {
    Lsn c = *iter.cur_lsn();
    Lsn progress = mod(c, ss);
    if ((progress >= 1 && progress < static_cast<Lsn>(SEG_HEADER_LEN)) ||
        (progress == 0 && iter.loaded_segment())) {
      GLISK_ERROR(kTarget, "expected segment progress {} to be above SEG_HEADER_LEN or == 0, cur_lsn: {}", progress, c);
      return Error::corruption();
    }
    Lsn new_stable;
    std::optional<LogOffset> active;
    if (progress + static_cast<Lsn>(MAX_MSG_HEADER_LEN) >= sss) {
      new_stable = c - progress + sss;
      GLISK_TRACE(kTarget, "bumping snapshot.stable_lsn to {}", new_stable);
    } else if (!iter.loaded_segment()) {
      // Writing resumes in a fresh segment. Recording the boundary, not c, keeps the next
      // scan from starting in this segment, which may be freed and zeroed at start-up while
      // no header above it is on disk yet.
      new_stable = progress == 0 ? c : c - progress + sss;
    } else {
      LogOffset o = *iter.loaded_segment();
      GLISK_DEBUG(kTarget, "zeroing the end of the recovered segment at lsn {} between lids {} and {}", c - progress,
                  o + progress, o + ss - 1);
      // The replay stops at the recovered end, which may lie below what the segment's header
      // vouches for (the segment's Cap, the rest of a segment the log left early): the header
      // then vouches for the recovered end only, durably before the zeros, or the next open
      // would take them for damage.
      GLISK_TRY_ASSIGN(SegmentHeader h, read_segment_header(*config.db, o));
      if (h.ok && h.max_stable_lsn >= c) {
        std::array<std::uint8_t, SEG_HEADER_LEN> header{};
        SegmentHeader::encode(h.lsn, c - 1, header);
        if (int err = disk::pwrite_all(*config.db, header, o)) return io_error(err);
        GLISK_TRY(sync_db(config));
      }
      GLISK_TRY(zero_range(config, o + static_cast<LogOffset>(progress), ss - static_cast<std::uint64_t>(progress) - 1));
      if (int err = config.db->sync()) return io_error(err);
      new_stable = c;
      active = o;
    }
    if (new_stable < snapshot.stable_lsn.value_or(0)) {
      GLISK_ERROR(kTarget, "unexpected corruption encountered in storage snapshot file. stable lsn {} should be >= snapshot.stable_lsn {}",
                  new_stable, snapshot.stable_lsn.value_or(0));
      return Error::corruption();
    }
    snapshot.stable_lsn = new_stable;
    snapshot.active_segment = active;
  }

  resolve_uninitialized(snapshot, anchor);
  GLISK_TRACE(kTarget, "generated snapshot: {:?}", snapshot.stable_lsn);
  if (snapshot.stable_lsn < old_stable) {
    GLISK_ERROR(kTarget, "unexpected corruption encountered in storage snapshot file");
    return Error::corruption();
  }
  if (snapshot.stable_lsn > old_stable) {
    // The snapshot declares the recovered log stable: it must be on disk first.
    GLISK_TRY(sync_db(config));
    GLISK_TRY(write_snapshot(snapshot, config));
  }

  for (auto& [lsn, offset] : iter.segments()) {
    GLISK_DEBUG(kTarget, "zeroing torn segment at lsn {} lid {}", lsn, offset);
    GLISK_TRY(zero_range(config, offset, ss));
    GLISK_TRY(sync_db(config));
  }
  // With no stable lsn nothing can refer to a blob: ones left by a crash must go, or the
  // same lsn handed out again would fail to create its blob.
  GLISK_TRY(gc_blobs(config, snapshot.stable_lsn.value_or(0)));
  // A replaced fragment's blob goes once its replacement is stable; a crash in between
  // leaves it behind with nothing referring to it.
  std::unordered_set<Lsn> referenced;
  for (const PageState& st : snapshot.pt) {
    if (!st.is_present()) continue;
    if (st.base.pointer.is_blob()) referenced.insert(st.base.pointer.blob_lsn());
    for (const Frag& f : st.frags)
      if (f.pointer.is_blob()) referenced.insert(f.pointer.blob_lsn());
  }
  GLISK_TRY(gc_unreferenced_blobs(config, [&](Lsn v) { return referenced.count(v) != 0; }));
  return snapshot;
}

Result<Snapshot> recover_snapshot(const LogConfig& config, std::span<const PageId> reserved) {
  GLISK_TRY_ASSIGN(auto files, snapshot_files(config));
  Snapshot snapshot;
  if (files.empty()) {
    GLISK_DEBUG(kTarget, "no previous snapshot found");
  } else {
    std::unique_ptr<disk::File> f;
    if (int err = config.fs->open(files.back(), disk::OpenMode::Read, f)) return io_error(err);
    std::uint64_t len = 0;
    if (int err = f->length(len)) return io_error(err);
    std::vector<std::uint8_t> bytes(len);
    std::size_t got = 0;
    if (int err = disk::pread_fill(*f, bytes, 0, got)) return io_error(err);
    bytes.resize(got);
    // The newest snapshot is what the log was cut against: a damaged one fails the open,
    // naming the file, since an older one or none would replay a log no longer there.
    const std::string& path = files.back();
    if (bytes.size() < 13) {
      GLISK_WARN(kTarget, "empty/corrupt snapshot file found");
      return Error::corruption_found(format("{} at file offset 0: expected a snapshot body and its 12-byte trailer, found {} bytes", path,
                                            bytes.size()));
    }
    std::span<const std::uint8_t> body(bytes.data(), bytes.size() - 12);
    if (crc32(body) != get_u32_le(bytes.data() + bytes.size() - 4)) {
      GLISK_WARN(kTarget, "corrupt snapshot file found, crc does not match expected");
      return Error::corruption_found(format("{}: expected the checksum at file offset {} to match the {} bytes before it",
                                            path, bytes.size() - 4, body.size()));
    }
    Reader r(body);
    auto read = Snapshot::deserialize(r);
    if (!read) {
      if (!read.error().is_corruption()) return std::move(read).error();
      return Error::corruption_found(
          format("{} at file offset {}: expected a snapshot body that reads back", path, body.size() - r.remaining()));
    }
    snapshot = std::move(read).value();
  }
  // Every refusal names the file, also damage the log's own checks find without a finer place.
  const Lsn from = snapshot.stable_lsn.value_or(0);
  RecoveryScan scan;
  auto named = [&](Error e) {
    if (!e.is_corruption() || !e.message().empty()) return e;
    return Error::corruption_found(format("{} at {}: expected a log that holds together from lsn {} there", config.db_path(),
                                          where_lsn(scan, from, config.segment_size), from),
                                   e.at());
  };
  auto iter = start_recovery_scan(from, config, &scan);
  if (!iter) return named(std::move(iter).error());
  // A fresh database writes its first segment header before anything else (`IoBufs::start`),
  // so a log without one beside a snapshot or a blob lost what it held: recovering it as
  // empty would remove every blob.
  if (scan.headers.empty()) {
    std::vector<std::string> blobs;
    if (int err = config.fs->list(config.blobs_dir(), blobs); err && err != ENOENT) return io_error(err);
    std::erase_if(blobs, [](const std::string& n) {
      return n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
    if (!files.empty() || !blobs.empty()) {
      GLISK_ERROR(kTarget, "the log holds no valid segment header beside {} snapshot and {} blob files", files.size(),
                  blobs.size());
      return Error::corruption_found(format(
          "{}: expected a valid segment header at file offset 0, the file being {} bytes long with none, while {} shows "
          "the database held data",
          config.db_path(), scan.file_len, !files.empty() ? files.back() : disk::join_path(config.blobs_dir(), blobs.front())));
    }
  }
  auto recovered = advance_snapshot(std::move(iter).value(), std::move(snapshot), config, &scan, reserved);
  if (!recovered) return named(std::move(recovered).error());
  return recovered;
}

}  // namespace glisk
