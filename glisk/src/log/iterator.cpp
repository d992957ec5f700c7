#include "log/iterator.h"

#include <array>

#include "core/fatal.h"
#include "core/logging.h"
#include "core/threadpool.h"
#include "log/reader.h"

namespace glisk {
namespace {
constexpr const char* kTarget = "glisk::pagecache::iterator";

Lsn round_down(Lsn lsn, std::uint64_t ss) {
  auto s = static_cast<Lsn>(ss);
  return lsn - lsn % s;
}

// A failure that marks the end of what the log holds intact rather than a broken disk.
bool ends_valid_log(const Error& e) {
  if (e.is_corruption()) return true;
  return e.is_io() && e.io_error().kind() == IoKind::UnexpectedEof;
}

// The first message of a slot, when one with a matching checksum starts right after the
// header. Nothing for zeros, a tear or stale bytes.
Result<std::optional<LogRead>> first_message(const LogConfig& config, LogOffset slot) {
  const std::uint64_t ss = config.segment_size;
  std::array<std::uint8_t, SEG_HEADER_LEN + MAX_MSG_HEADER_LEN + 8> near{};
  std::size_t got = 0;
  if (int err = disk::pread_fill(*config.db, near, slot, got)) return io_error(err);
  if (got < SEG_HEADER_LEN) return std::optional<LogRead>{};
  auto h = MessageHeader::read_from(std::span<const std::uint8_t>(near.data() + SEG_HEADER_LEN, got - SEG_HEADER_LEN));
  if (!h || h->first.crc32 == 0 || h->first.kind == MessageKind::Corrupted ||
      h->first.len > ss - SEG_HEADER_LEN - h->second)
    return std::optional<LogRead>{};
  std::vector<std::uint8_t> seg(ss);
  if (int err = disk::pread_fill(*config.db, seg, slot, got)) return io_error(err);
  seg.resize(got);
  auto r = read_message(SegmentCopy(seg, slot), slot + SEG_HEADER_LEN, h->first.segment_number, config);
  if (!r || r->is(LogRead::Kind::Corrupted)) return std::optional<LogRead>{};
  return std::optional<LogRead>(std::move(r).value());
}

// What a segment's first messages note (see log/format.h), read from `seg`, the segment's
// bytes from its slot's start (at least its first messages): the segments it names as
// freed (their slots taken over), one by one or as runs, or nothing when they say the run
// stopped accounting for them; and where the run that began the segment had its first note.
struct SegmentNotes {
  std::optional<std::vector<std::pair<Lsn, Lsn>>> freed = std::vector<std::pair<Lsn, Lsn>>{};
  std::optional<Lsn> run_note;
  bool begins_run = false;  // a run's first note comes right after the header
  // Runs of segments follow the note naming the run, not read.
  bool runs_unread = false;
};
// `runs`: read the runs of segments after the note naming the run too.
SegmentNotes segment_notes(std::span<const std::uint8_t> seg, LogOffset slot, Lsn base, const LogConfig& config,
                           bool runs = true) {
  const std::uint64_t ss = config.segment_size;
  SegmentNotes out;
  bool unnamed = false;  // the freed segments are not named before the run's note
  std::uint64_t at = SEG_HEADER_LEN;
  // The next note, if one follows, and what it is.
  auto note = [&]() -> std::optional<std::pair<ManifestUse, Lsn>> {
    if (at + MAX_MSG_HEADER_LEN > ss || at >= seg.size()) return std::nullopt;
    auto r = read_message(SegmentCopy(seg, slot), slot + at, SegmentNumber{static_cast<std::uint64_t>(base) / ss}, config);
    if (!r || !r->is(LogRead::Kind::BatchManifest)) return std::nullopt;
    ManifestUse use = manifest_use(base + static_cast<Lsn>(at), r->manifest_lsn, ss);
    if (use == ManifestUse::RunStart && at == SEG_HEADER_LEN) out.begins_run = true;
    at += r->total;
    return std::pair{use, r->manifest_lsn};
  };
  for (auto n = note(); n; n = note()) {
    auto [use, value] = *n;
    if (use == ManifestUse::RunUnchecked) {
      unnamed = true;
      continue;
    }
    if (use == ManifestUse::FreedSegment && !unnamed) {
      out.freed->emplace_back(value, value);
      continue;
    }
    if (use != ManifestUse::RunSegment) break;
    out.run_note = value + 1;
    if (!unnamed) break;
    // The runs of segments whose slots were taken over follow, in pairs.
    if (!runs) {
      const std::uint64_t before = at;
      auto a = note();
      out.runs_unread = a && a->first == ManifestUse::FreedSegment;
      // Unread, they leave the segment's list empty rather than unaccounted.
      if (out.runs_unread) unnamed = false;
      at = before;
      break;
    }
    for (;;) {
      auto a = note();
      if (!a || a->first != ManifestUse::FreedSegment) break;
      auto b = note();
      if (!b || b->first != ManifestUse::FreedSegment || b->second < a->second) {
        out.freed->clear();
        break;
      }
      out.freed->emplace_back(a->second, b->second);
    }
    if (!out.freed->empty()) unnamed = false;
    break;
  }
  if (unnamed) out.freed.reset();
  return out;
}

// The same, read from the file. Without `runs`, one short read of the slot's first messages
// up to the first of the runs of segments after the note naming the run (the most a log
// that named freed segments one by one put before it); with `runs`, all that the notes may
// fill (a quarter of the slot, and the notes before the runs).
Result<SegmentNotes> read_segment_notes(const LogConfig& config, LogOffset slot, Lsn base, bool runs = false) {
  const std::uint64_t ss = config.segment_size;
  // What may stand before the runs: at most 16 freed-segment notes of an older log, the note
  // that the run stopped accounting and the note naming the run; then the first note of the
  // runs, which tells whether runs follow.
  constexpr std::uint64_t kNotesBeforeRuns = 16 + 2 + 1;
  const std::uint64_t before_runs = SEG_HEADER_LEN + kNotesBeforeRuns * MAX_MSG_HEADER_LEN;
  std::vector<std::uint8_t> seg(std::min<std::uint64_t>(ss, runs ? ss / 4 + before_runs : before_runs));
  std::size_t got = 0;
  if (int err = disk::pread_fill(*config.db, seg, slot, got)) return io_error(err);
  seg.resize(got);
  return segment_notes(seg, slot, base, config, runs);
}

// Where the run that resumes at `resumed` has its first note: there, or right after the
// header when it began a segment.
Lsn run_note_at(Lsn resumed, std::uint64_t ss) {
  return resumed % static_cast<Lsn>(ss) == 0 ? resumed + static_cast<Lsn>(SEG_HEADER_LEN) : resumed;
}

}  // namespace

Error LogIter::damaged(LogOffset at, Lsn lsn, std::string_view expected) const {
  GLISK_ERROR(kTarget, "damaged log below the durable lsn {}: {} expected at lsn {} offset {}", durable_through_,
              expected, lsn, at);
  return Error::corruption_found(format("{} at file offset {} (lsn {}): expected {}, the log being durable through lsn {}",
                                        config_.db_path(), at, lsn, expected, durable_through_));
}

Result<bool> LogIter::read_segment(Cursor& c, bool look_ahead, std::optional<Lsn> expected) {
  const std::uint64_t ss = config_.segment_size;
  auto it = look_ahead ? c.next_segment : segments_.cbegin();
  if (it == segments_.cend()) {
    GLISK_DEBUG(kTarget, "unable to load new segment: {}", "no segments remaining to iterate over");
    return false;
  }
  auto [lsn, offset] = *it;
  if (max_lsn_ && lsn > *max_lsn_) {
    GLISK_DEBUG(kTarget, "unable to load new segment: {}", "next segment is above our configured max_lsn");
    return false;
  }
  GLISK_ASSERT(lsn + static_cast<Lsn>(ss) >= c.cur_lsn.value_or(0),
               "caller is responsible for providing segments that contain the initial cur_lsn value or higher");
  GLISK_TRACE(kTarget, "LogIter::read_segment lsn: {} cur_lsn: {:?}", lsn, c.cur_lsn);
  // Once the run's first note is read, every segment of the run is there, or its slot was
  // freed and a later segment's note says so.
  if (run_noted_ && freed_ && expected) {
    for (Lsn gap = *expected; gap < lsn && gap <= durable_through_; gap += static_cast<Lsn>(ss)) {
      if (freed_->contains(gap)) continue;
      GLISK_ERROR(kTarget, "no segment holds lsn {} and no note says it was freed, below the durable lsn {}", gap,
                  durable_through_);
      return Error::corruption_found(
          format("{}: expected a segment with a valid header for lsn {} before the one at file offset {} (lsn {}), or "
                 "a note that its slot was freed, the log being durable through lsn {}",
                 config_.db_path(), gap, offset, lsn, durable_through_));
    }
  }
  // A segment the durable part of the log runs into must read back whole.
  const bool durable = lsn < durable_through_;
  auto header = read_segment_header(*config_.db, offset);
  if (!header) {
    if (!ends_valid_log(header.error())) return std::move(header).error();
    if (durable) return damaged(offset, lsn, "a segment header");
    return false;
  }
  if (offset % ss != 0) {
    GLISK_DEBUG(kTarget, "segment offset not divisible by segment length");
    if (durable) return damaged(offset, lsn, "a segment at a multiple of the segment size");
    return false;
  }
  if (header->lsn % static_cast<Lsn>(ss) != 0 || header->lsn != lsn) {
    GLISK_DEBUG(kTarget, "segment header lsn ({}) != expected lsn ({})", header->lsn, lsn);
    GLISK_DEBUG(kTarget, "unable to load new segment: {}", "encountered torn segment");
    if (durable) return damaged(offset, lsn, format("the header of the segment at lsn {}", lsn));
    return false;
  }
  if (resumed_ && lsn >= *resumed_ && header->max_stable_lsn < *resumed_ - 1) {
    GLISK_DEBUG(kTarget, "segment at lsn {} was begun with stable lsn {}, below the resume point {}", lsn,
                header->max_stable_lsn, *resumed_);
    if (durable)
      return damaged(offset, lsn,
                     format("a segment begun by the run that resumed at lsn {}, not one whose header's stable lsn is {}",
                            *resumed_, header->max_stable_lsn));
    return false;
  }
  GLISK_TRACE(kTarget, "read segment header {:?}", *header);
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(ss, 0);
  std::size_t got = 0;
  if (int err = disk::pread_fill(*config_.db, *buffer, offset, got)) return io_error(err);
  GLISK_TRACE(kTarget, "setting stored segment buffer length to {} after read", got);
  buffer->resize(got);
  // Past the segment the replay resumed in, a segment names where the run that began it
  // began: the run being replayed or a later one (the replay passes into a later run when
  // that run's snapshot was lost), or begins a run itself. An earlier run's copy names less.
  if (c.run_marks && resumed_ && lsn > round_down(*resumed_, ss)) {
    SegmentNotes notes = segment_notes(*buffer, offset, lsn, config_);
    const bool names_run = notes.run_note && *notes.run_note >= *c.run_marks && *notes.run_note <= lsn;
    if (!names_run && !notes.begins_run) {
      GLISK_DEBUG(kTarget, "segment at lsn {} names {:?}, before lsn {} where the replayed run began", lsn,
                  notes.run_note, *c.run_marks);
      if (durable)
        return damaged(offset, lsn,
                       format("a segment of the run that resumed at lsn {}, naming its first note at lsn {} or a later one",
                              *resumed_, *c.run_marks));
      return false;
    }
    if (names_run) c.run_marks = *notes.run_note;
  }
  c.buffer = std::move(buffer);
  c.cur_lsn = header->lsn + static_cast<Lsn>(SEG_HEADER_LEN);
  c.loaded = true;
  c.offset = offset;
  if (look_ahead) {
    ++c.next_segment;
  } else {
    segments_.erase(segments_.begin());
  }
  return true;
}

Result<LogIter::Step> LogIter::step(Cursor& c, bool look_ahead) {
  const auto ss = static_cast<Lsn>(config_.segment_size);
  auto unload = [&] {
    c.loaded = false;
    c.buffer.reset();
  };
  for (;;) {
    Lsn p = c.cur_lsn.value_or(0);
    Lsn seg_start = p - p % ss;
    bool finished = p < seg_start + static_cast<Lsn>(SEG_HEADER_LEN) ||
                    p > seg_start + ss - static_cast<Lsn>(MAX_MSG_HEADER_LEN);
    if (finished || !c.loaded) {
      // Where the log goes on: the next segment once one has been read into.
      const std::optional<Lsn> resume =
          c.cur_lsn ? std::optional<Lsn>(p >= seg_start + static_cast<Lsn>(SEG_HEADER_LEN) ? seg_start + ss : p) : std::nullopt;
      unload();
      GLISK_TRY_ASSIGN(bool loaded, read_segment(c, look_ahead, c.cur_lsn ? resume : from_));
      if (loaded && resume && *c.cur_lsn != *resume + static_cast<Lsn>(SEG_HEADER_LEN) &&
          *resume % ss == 0)
        c.passed_gap = true;
      if (!loaded) {
        if (resume && *resume <= durable_through_)
          return damaged(c.offset, *resume, format("the segment holding lsn {} to follow", *resume));
        return Step{};
      }
      continue;
    }
    if (max_lsn_ && *c.cur_lsn > *max_lsn_) {
      GLISK_DEBUG(kTarget, "hit max_lsn {} in iterator, stopping", *max_lsn_);
      return Step{};
    }
    Lsn lsn = *c.cur_lsn;
    LogOffset lid = c.offset + static_cast<LogOffset>(lsn % ss);
    SegmentCopy copy(*c.buffer, c.offset);
    auto r = read_message(copy, lid, SegmentNumber{static_cast<std::uint64_t>(lsn / ss)}, config_);
    if (!r) {
      GLISK_DEBUG(kTarget, "failed to read log message at lid {} with expected lsn {} during iteration: {}", lid, lsn,
                  r.error());
      if (!ends_valid_log(r.error())) return std::move(r).error();
      if (lsn < durable_through_) return damaged(lid, lsn, "a whole message");
      return Step{};
    }
    LogRead& m = *r;
    // Where the run the replay resumes began, its first note must be: anything else there is
    // an older copy of those bytes (the run before's unfinished tail, which that open cut).
    if (run_note_ && lsn <= *run_note_ && *run_note_ < lsn + static_cast<Lsn>(m.total) &&
        !(lsn == *run_note_ && m.is(LogRead::Kind::BatchManifest) &&
          manifest_use(lsn, m.manifest_lsn, config_.segment_size) == ManifestUse::RunStart))
      return damaged(lid, lsn, "the note that begins the run, where the recovered state resumes");
    switch (m.kind) {
      case LogRead::Kind::Inline:
        GLISK_TRACE(kTarget, "read inline flush with header {:?} in LogIter::next", m.header);
        c.cur_lsn = lsn + m.total;
        return Step{Step::Kind::Item,
                    LogItem{log_kind_of(m.header.kind), m.header.pid, lsn, DiskPointer::inline_at(lid), m.total}};
      case LogRead::Kind::Blob:
      case LogRead::Kind::DanglingBlob:
        // A dangling blob is replayed like any item: the blob of a fragment replaced later
        // was removed with cause, but one the recovered pages still refer to is lost, which
        // the check of the recovered fragments refuses.
        if (m.is(LogRead::Kind::DanglingBlob)) {
          GLISK_DEBUG(kTarget, "encountered dangling blob pointer at lsn {} ptr {}", lsn, m.blob_lsn);
        } else {
          GLISK_TRACE(kTarget, "read blob flush in LogIter::next");
        }
        c.cur_lsn = lsn + m.total;
        return Step{Step::Kind::Item,
                    LogItem{log_kind_of(m.header.kind), m.header.pid, lsn, DiskPointer::blob(lid, m.blob_lsn), m.total}};
      case LogRead::Kind::Canceled:
        GLISK_TRACE(kTarget, "read zeroed in LogIter::next");
        c.cur_lsn = lsn + m.total;
        continue;
      case LogRead::Kind::Cap:
        GLISK_TRACE(kTarget, "read cap in LogIter::next");
        unload();
        continue;
      case LogRead::Kind::Corrupted:
        GLISK_TRACE(kTarget, "read corrupted msg in LogIter::next as lid {} lsn {}", lid, lsn);
        if (lsn < durable_through_) return damaged(lid, lsn, "a message with a matching checksum");
        if (skip_corrupted_segments_) {
          unload();
          continue;
        }
        return Step{};
      case LogRead::Kind::BatchManifest:
        if (manifest_use(lsn, m.manifest_lsn, config_.segment_size) == ManifestUse::RunStart) {
          run_noted_ = true;
          // A run's first note: the segments it began after name it.
          c.run_marks = lsn;
        }
        if (max_lsn_ && *max_lsn_ < m.manifest_lsn) {
          GLISK_DEBUG(kTarget,
                      "cutting recovery short due to torn batch. required stable lsn: {} actual max possible lsn: {}",
                      m.manifest_lsn, *max_lsn_);
          return Step{};
        }
        c.cur_lsn = lsn + m.total;
        continue;
      case LogRead::Kind::BatchBegin:
        return Step{Step::Kind::BatchBegin, LogItem{LogKind::Skip, m.header.pid, lsn, DiskPointer::inline_at(lid), m.total},
                    0, m.total};
      case LogRead::Kind::BatchEnd:
        c.cur_lsn = lsn + m.total;
        return Step{Step::Kind::BatchEnd, LogItem{LogKind::Skip, m.header.pid, lsn, DiskPointer::inline_at(lid), m.total},
                    m.manifest_lsn, m.total};
    }
  }
}

Result<bool> LogIter::batch_is_whole(Lsn begin, Lsn after) {
  Cursor probe = at_;
  probe.cur_lsn = after;
  probe.next_segment = segments_.cbegin();
  for (;;) {
    GLISK_TRY_ASSIGN(Step s, step(probe, true));
    switch (s.kind) {
      case Step::Kind::Item: continue;
      case Step::Kind::BatchEnd:
        if (s.begin == begin) return true;
        continue;
      // Batches never nest: a second begin means this one never got its end.
      case Step::Kind::BatchBegin:
      case Step::Kind::End: return false;
    }
  }
}

Result<std::optional<LogItem>> LogIter::next() {
  // A batch begun at or below the durable point is replayed as it comes; its end record must
  // follow before the next batch begins or the log ends, or bytes were lost to damage (an
  // older copy of the bytes where a later run went on: the unfinished batch of the run
  // before, which that open cut). The open fails then, before anything is written. When
  // the replay passed a freed segment, the end may have been there: the batch counts, as
  // nothing can tell it apart (the run's first note vouches for where it began, `run_note`).
  auto unended = [&]() -> std::optional<Error> {
    if (!durable_batch_ || at_.passed_gap) return std::nullopt;
    return damaged(durable_batch_->second, durable_batch_->first,
                   "the end record of the write batch begun here before the next one or the end of the log");
  };
  for (;;) {
    GLISK_TRY_ASSIGN(Step s, step(at_, false));
    switch (s.kind) {
      case Step::Kind::Item: return std::optional<LogItem>(s.item);
      case Step::Kind::End:
        if (auto e = unended()) return std::move(*e);
        return std::optional<LogItem>{};
      case Step::Kind::BatchEnd:
        if (durable_batch_ && s.begin == durable_batch_->first) durable_batch_.reset();
        continue;
      case Step::Kind::BatchBegin: {
        if (auto e = unended()) return std::move(*e);
        Lsn after = s.item.lsn + static_cast<Lsn>(s.total);
        if (s.item.lsn <= durable_through_) {
          durable_batch_.emplace(s.item.lsn, s.item.ptr.lid());
          at_.passed_gap = false;
          at_.cur_lsn = after;
          continue;
        }
        durable_batch_.reset();
        GLISK_TRY_ASSIGN(bool whole, batch_is_whole(s.item.lsn, after));
        if (!whole) {
          // None of the batch may be replayed; the iterator stays on its begin record.
          GLISK_DEBUG(kTarget, "cutting recovery short due to torn batch begun at lsn {}: its end is not in the log",
                      s.item.lsn);
          return std::optional<LogItem>{};
        }
        at_.cur_lsn = after;
        continue;
      }
    }
  }
}

Result<LogIter> start_recovery_scan(Lsn lsn, const LogConfig& config, RecoveryScan* details) {
  const std::uint64_t ss = config.segment_size;
  Lsn start = round_down(lsn, ss);
  const Lsn resumed = std::max(lsn, Lsn{0});
  std::uint64_t file_len = 0;
  if (int err = config.db->length(file_len)) return io_error(err);
  std::uint64_t slots = file_len / ss + (file_len % ss >= SEG_HEADER_LEN ? 1 : 0);
  GLISK_TRACE(kTarget, "file len: {} segment len {} segments: {}", file_len, ss, slots);

  // The header reads run on the IO pool, a chunk of slots per job; results come back in slot
  // order, so the ordering and the duplicate check do not depend on timing.
  using Found = std::vector<std::pair<LogOffset, SegmentHeader>>;  // every valid header
  struct ChunkResult {
    Found found;
    std::vector<std::pair<LogOffset, Lsn>> headless;  // slot -> the segment its first message names
    std::vector<std::pair<Lsn, Lsn>> freed;           // runs of segments whose slots later ones took over
    bool unchecked = false;                           // the replayed run stopped accounting for them
    bool noted = false;                               // a replayed run kept notes
    bool marked = false;                              // a segment of the replayed run names where it began
    std::optional<Error> error;
    // Segments whose runs of taken-over segments were not read: the run they name, lsn, slot.
    struct Unread {
      std::optional<Lsn> run;
      Lsn lsn;
      LogOffset offset;
    };
    std::vector<Unread> unread;
    // Takes in the notes of the segment at `lsn`, the replay beginning in the segment at
    // `start` with the run whose first note is at `run_note`.
    void account(const SegmentNotes& notes, Lsn lsn, Lsn start, Lsn run_note) {
      if (!notes.freed) {
        // Only the replayed run's own gaps go unchecked: a segment of an earlier run that
        // stopped accounting (the one the replay resumes in) says nothing of the later run's.
        if (lsn >= start && (!notes.run_note || *notes.run_note >= run_note)) unchecked = true;
      } else {
        freed.insert(freed.end(), notes.freed->begin(), notes.freed->end());
        // A note of a freed segment of the replayed run shows that run kept its notes,
        // also once the segment holding its first note was freed.
        for (auto [first, last] : *notes.freed) noted = noted || (lsn >= start && last >= start);
      }
      // So does a segment past where the run began that names its first note.
      if (lsn > start && notes.run_note == run_note) marked = true;
    }
  };
  const std::uint64_t per_job = std::max<std::uint64_t>(64, (slots + 31) / 32);
  std::vector<OneShot<ChunkResult>> shots;
  for (std::uint64_t first = 0; first < slots; first += per_job) {
    std::uint64_t last = std::min(slots, first + per_job);
    auto db = config.db;
    auto shot = threadpool::spawn([db, config, first, last, ss, start, resumed]() {
      ChunkResult out;
      for (std::uint64_t i = first; i < last; ++i) {
        LogOffset offset = i * ss;
        auto h = read_segment_header(*db, offset);
        if (!h) {
          out.error = std::move(h).error();
          return out;
        }
        GLISK_TRACE(kTarget, "SA scanned header at lid {} during startup: {:?}", offset, *h);
        if (!h->ok) {
          auto first = first_message(config, offset);
          if (!first) {
            out.error = std::move(first).error();
            return out;
          }
          if (*first) out.headless.emplace_back(offset, static_cast<Lsn>((*first)->header.segment_number.value * ss));
        } else {
          out.found.emplace_back(offset, *h);
          // The notes among the segment's first messages, if it has any.
          auto notes = read_segment_notes(config, offset, h->lsn);
          if (!notes) {
            out.error = std::move(notes).error();
            return out;
          }
          out.account(*notes, h->lsn, start, run_note_at(resumed, ss));
          if (notes->runs_unread) out.unread.push_back({notes->run_note, h->lsn, offset});
        }
        if (!h->ok || h->lsn < start) {
          GLISK_TRACE(kTarget, "not using segment at lid {}, ok: {} lsn: {} min lsn: {}", offset, h->ok, h->lsn,
                      start);
        }
      }
      return out;
    });
    if (!shot) return std::move(shot).error();
    shots.push_back(std::move(shot).value());
  }

  RecoveryScan scan;
  scan.freed = SegmentRuns(ss);
  scan.file_len = file_len;
  scan.max_header_stable_lsn = start;
  std::optional<Error> failure;
  std::vector<std::pair<LogOffset, Lsn>> headless;
  std::optional<LogOffset> vouching;  // the slot whose header vouches for the most
  std::vector<ChunkResult::Unread> unread;
  auto take_notes = [&](const ChunkResult& r) {
    for (auto [first, last] : r.freed) scan.freed.add(first, last);
    scan.unchecked_gaps = scan.unchecked_gaps || r.unchecked;
    scan.run_noted = scan.run_noted || r.noted;
    scan.run_marked = scan.run_marked || r.marked;
  };
  for (auto& shot : shots) {
    auto r = std::move(shot).wait();
    if (!r) return Error::reportable_bug("thread pool should not crash");
    if (r->error && !failure) failure = std::move(r->error);
    headless.insert(headless.end(), r->headless.begin(), r->headless.end());
    take_notes(*r);
    unread.insert(unread.end(), r->unread.begin(), r->unread.end());
    for (auto& [offset, h] : r->found) {
      // A valid header with the largest lsn cannot come from this engine's writes.
      if (h.lsn == INT64_MAX)
        return Error::corruption_found(format("{} at file offset {}: expected a segment header of an lsn below {}",
                                              config.db_path(), offset, INT64_MAX));
      scan.headers.emplace(offset, h.lsn);
      if (h.lsn < start) continue;
      if (h.max_stable_lsn > scan.max_header_stable_lsn) vouching = offset;
      scan.max_header_stable_lsn = std::max(scan.max_header_stable_lsn, h.max_stable_lsn);
      auto [it, inserted] = scan.ordering.emplace(h.lsn, offset);
      if (!inserted && it->second != offset) {
        GLISK_ERROR(kTarget,
                    "duplicate segment LSN {} detected at both {} and {}, one should have been zeroed out during recovery",
                    h.lsn, it->second, offset);
        return Error::corruption_found(
            format("{} at file offset {}: expected the header of a segment no other slot holds, not of the one at lsn {} "
                   "that the slot at file offset {} holds",
                   config.db_path(), offset, h.lsn, it->second));
      }
    }
  }
  // A header that cannot be read is a disk failure, not a tear: fail the open untouched.
  if (failure) return std::move(*failure);
  // Each segment a run begins names every segment of the run taken over before it, so the
  // newest of each run names all that the others do: only its runs are read.
  {
    std::map<std::optional<Lsn>, ChunkResult::Unread> newest;
    for (auto& c : unread)
      if (auto [it, fresh] = newest.emplace(c.run, c); !fresh && it->second.lsn < c.lsn) it->second = c;
    ChunkResult more;
    for (auto& [run, c] : newest) {
      GLISK_TRY_ASSIGN(SegmentNotes notes, read_segment_notes(config, c.offset, c.lsn, true));
      more.account(notes, c.lsn, start, run_note_at(resumed, ss));
    }
    take_notes(more);
  }
  GLISK_DEBUG(kTarget, "ordering before clearing tears: {:?}, max_header_stable_lsn: {}", scan.ordering,
              scan.max_header_stable_lsn);

  scan.first_tip = round_down(scan.max_header_stable_lsn, ss);
  if (scan.first_tip <= 0) scan.first_tip = 0;
  std::map<Lsn, LogOffset> tail;
  std::optional<Lsn> missing;
  Lsn expected = scan.first_tip;
  for (auto it = scan.ordering.lower_bound(scan.first_tip); it != scan.ordering.end(); ++it) {
    if (it->first != expected) {
      GLISK_DEBUG(kTarget, "failed to find expected segment at lsn {}, tear detected", expected);
      missing = expected;
      break;
    }
    tail.emplace(*it);
    expected += static_cast<Lsn>(ss);
  }
  GLISK_DEBUG(kTarget, "in clean_tail_tears, found missing item in tail: {:?} and we'll scan segments {:?} above lowest lsn {}",
              missing, tail, scan.first_tip);

  // The durable point never enters a write batch before its end record is durable, and it
  // reached the highest value stored in a segment header (its last durable byte), and the
  // snapshot's stable lsn (the first byte after).
  // A durable point within a segment's header promises no message in that segment.
  auto promised = [&](Lsn last) {
    if (last < 0) return Lsn{-1};
    Lsn in_segment = last - round_down(last, ss);
    return in_segment < static_cast<Lsn>(SEG_HEADER_LEN) ? round_down(last, ss) - 1 : last;
  };
  const Lsn durable_through = std::max(promised(scan.max_header_stable_lsn), promised(std::max(lsn, Lsn{0}) - 1));
  // What the log reaches must cover the durable point: past it a tail may be torn, below it
  // a missing segment is damage.
  const Lsn log_end = missing.value_or(expected);
  if (log_end <= durable_through) {
    GLISK_ERROR(kTarget, "no segment holds lsn {}, below the durable lsn {}", log_end, durable_through);
    // Named by where the log stops and by what vouches for more: a segment header, or the
    // snapshot the replay resumes from.
    auto before = scan.ordering.find(log_end - static_cast<Lsn>(ss));
    const std::string after = before != scan.ordering.end()
                                  ? format(" to follow the one at file offset {}", before->second)
                                  : format(" in a slot below file offset {}, where the file ends", file_len);
    const std::string why = vouching && promised(scan.max_header_stable_lsn) == durable_through
                                ? format("as the segment header at file offset {} vouches", *vouching)
                                : format("as the snapshot resuming at lsn {} vouches", resumed);
    return Error::corruption_found(format("{}: expected a segment with a valid header for lsn {}{}, the log being durable "
                                          "through lsn {} {}",
                                          config.db_path(), log_end, after, durable_through, why));
  }
  // A slot whose header does not read back but whose first message does lost its header to
  // damage: a write puts a header and the messages after it on disk together, and a header
  // is rewritten in place only whole. Skipping a replayed segment would replay older versions
  // of its pages, or drop the newest segment's flushed messages as if torn.
  for (auto [offset, held] : headless) {
    if (held < start || scan.ordering.count(held)) continue;
    GLISK_ERROR(kTarget, "segment at lid {} holds messages of lsn {} but no valid header", offset, held);
    return Error::corruption_found(
        format("{}: expected a valid segment header at file offset {} for the segment at lsn {} its messages belong to",
               config.db_path(), offset, held));
  }
  // Segments past where the replayed run resumed must name where it began, once one of them
  // shows the run wrote such notes or the replay reads the run's first note.
  const std::optional<Lsn> run_marks = scan.run_marked ? std::optional<Lsn>(run_note_at(resumed, ss)) : std::nullopt;
  // The first pass may begin in a later run than the replay (its snapshot lost): it checks
  // the names of segments from a run's first note on.
  LogIter first_pass(config, missing, std::move(tail), false, durable_through, std::nullopt, false, std::nullopt,
                     std::nullopt, resumed);
  for (;;) {
    GLISK_TRY_ASSIGN(auto item, first_pass.next());
    if (!item) break;
  }
  scan.recovery_tip = first_pass.cur_lsn() ? *first_pass.cur_lsn() - 1 : -1;
  GLISK_DEBUG(kTarget, "filtering out segments after detected tear at (lsn, lid) {}", scan.recovery_tip);

  std::map<Lsn, LogOffset> replay(scan.ordering.lower_bound(start), scan.ordering.end());
  GLISK_TRACE(kTarget, "generated iterator over segments {:?} with lsn >= {}", replay, start);
  // The replay resumes where the last run that left anything began (each open that recovers
  // more writes a snapshot there); its first note lies at that point, or right after the
  // header when the run began a segment, if there was room for it. Once notes show that run
  // kept them, something else there is damage.
  std::optional<Lsn> run_note;
  if (scan.run_noted || scan.run_marked) {
    const Lsn at = run_note_at(resumed, ss);
    if (ss - static_cast<std::uint64_t>(at % static_cast<Lsn>(ss)) >= MAX_MSG_HEADER_LEN + 8) run_note = at;
  }
  if (details) *details = scan;
  return LogIter(config, scan.recovery_tip, std::move(replay), true, durable_through,
                 scan.unchecked_gaps ? std::nullopt : std::optional<SegmentRuns>(scan.freed), scan.run_noted,
                 start, run_note, resumed, run_marks);
}

}  // namespace glisk
