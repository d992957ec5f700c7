// Damage to bytes a database already made durable: a seeded table of single mutations (a bit
// of a ParentSplit record, of a message checksum, of a segment header, any bit, a zeroed 4 KiB
// page, a truncation; an older segment's header or whole slot zeroed, one slot swapped for
// its copy from an earlier state of the database; a bit flip or 8 to 64 zero bytes among the
// newest segment's messages; a blob file removed or cut; "db" emptied or cut at a multiple of
// 4 KiB) on four databases with flushed commits (a killed writer, a clean close, a snapshot
// with a later log, and several kill rounds, so cleaning, snapshots and blobs). Each damaged
// copy is opened in a child process under a time bound: it must be refused, leaving every
// file as it was, or open to a state the crash loop's checks call sound. Anything else (a
// hang among it, or a refusal after a file changed) is counted and fails the test. CI runs
// more cases (scripts/ci/glisk-crash.sh).
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <zlib.h>

#include "core/fatal.h"
#include "core/logging.h"
#include "log/format.h"
#include "support/kill_child.h"
#include "tree/crash_workload.h"

namespace glisk {
namespace {

namespace fs = std::filesystem;
using testing::CrashState;

constexpr std::uint64_t kSegment = 64 << 10;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file under `dir` with its contents.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

std::string flushed_text(const std::map<int, std::uint64_t>& flushed) {
  std::string s;
  for (auto [w, seq] : flushed) s += std::to_string(w) + " " + std::to_string(seq) + "\n";
  return s;
}

// The header of the slot at `at` of the log file `db` (not ok when the file ends before it).
SegmentHeader header_at(const std::string& db, std::uint64_t at) {
  if (db.size() < at + SEG_HEADER_LEN) return SegmentHeader{};
  return SegmentHeader::decode(
      std::span<const std::uint8_t, SEG_HEADER_LEN>(reinterpret_cast<const std::uint8_t*>(db.data()) + at, SEG_HEADER_LEN));
}

// Where the messages of the log file lie: each valid segment's offset and each message
// that reads back with a sane header.
struct LogMessage {
  std::uint64_t offset;
  std::size_t header_len;
  std::uint64_t len;
  MessageKind kind;
  std::uint8_t first_body;
};
struct LogMap {
  std::vector<std::uint64_t> segments;
  std::vector<LogMessage> messages;
  std::optional<std::uint64_t> newest;  // the offset of the segment with the highest lsn
  std::uint64_t newest_end = 0;        // where its last message that reads back ends
};
LogMap map_log(const std::string& db, std::uint64_t segment = kSegment) {
  LogMap m;
  Lsn newest_lsn = -1;
  for (std::uint64_t seg = 0; seg + SEG_HEADER_LEN <= db.size(); seg += segment) {
    auto* base = reinterpret_cast<const std::uint8_t*>(db.data());
    const SegmentHeader header = header_at(db, seg);
    if (!header.ok) continue;
    m.segments.push_back(seg);
    if (header.lsn > newest_lsn) {
      newest_lsn = header.lsn;
      m.newest = seg;
      m.newest_end = seg + SEG_HEADER_LEN;
    }
    const std::uint64_t end = std::min<std::uint64_t>(seg + segment, db.size());
    for (std::uint64_t at = seg + SEG_HEADER_LEN; at + MAX_MSG_HEADER_LEN <= end;) {
      auto h = MessageHeader::read_from(std::span<const std::uint8_t>(base + at, std::min<std::uint64_t>(128, end - at)));
      if (!h || h->first.crc32 == 0 || h->first.kind == MessageKind::Corrupted || h->first.kind == MessageKind::Cap) break;
      std::uint64_t total = h->second + h->first.len;
      if (at + total > end) break;
      m.messages.push_back({at, h->second, h->first.len, h->first.kind, h->first.len ? base[at + h->second] : std::uint8_t{0}});
      at += total;
      if (m.newest == seg && h->first.kind != MessageKind::Cap) m.newest_end = at;
    }
  }
  return m;
}

enum class Damage {
  ParentSplitBit, MessageCrcBit, SegmentHeaderBit, RandomBit, ZeroedPage, Truncation,
  OlderHeaderZeroed, OlderSlotZeroed, OlderSlotCopy, NewestBit, NewestZeros, BlobRemoved, BlobCut, DbEmptied, DbCut4K,
  ConfBit, SlotDuplicated,
};
constexpr Damage kDamages[] = {Damage::ParentSplitBit,    Damage::MessageCrcBit,   Damage::SegmentHeaderBit,
                               Damage::RandomBit,         Damage::ZeroedPage,      Damage::Truncation,
                               Damage::OlderHeaderZeroed, Damage::OlderSlotZeroed, Damage::OlderSlotCopy,
                               Damage::NewestBit,         Damage::NewestZeros,     Damage::BlobRemoved,
                               Damage::BlobCut,           Damage::DbEmptied,       Damage::DbCut4K,
                               Damage::ConfBit,           Damage::SlotDuplicated};
const char* damage_name(Damage d) {
  switch (d) {
    case Damage::ParentSplitBit: return "parent-split bit";
    case Damage::MessageCrcBit: return "message crc bit";
    case Damage::SegmentHeaderBit: return "segment header bit";
    case Damage::RandomBit: return "random bit";
    case Damage::ZeroedPage: return "4 KiB zeroed";
    case Damage::Truncation: return "truncation";
    case Damage::OlderHeaderZeroed: return "older header zeroed";
    case Damage::OlderSlotZeroed: return "older slot zeroed";
    case Damage::OlderSlotCopy: return "older slot copy";
    case Damage::NewestBit: return "newest segment bit";
    case Damage::NewestZeros: return "newest 8-64 zeros";
    case Damage::BlobRemoved: return "blob removed";
    case Damage::BlobCut: return "blob cut";
    case Damage::DbEmptied: return "db emptied";
    case Damage::DbCut4K: return "db cut at 4 KiB";
    case Damage::ConfBit: return "conf bit";
    case Damage::SlotDuplicated: return "slot duplicated";
  }
  return "?";
}

// Applies one seeded mutation to the log file `db` (or to the blob files of the copy at
// `dir`); `earlier` is the log of an earlier state of the same database, or empty. Returns
// what it did, or nothing when the database has no place for it.
std::optional<std::string> damage(Damage d, std::string& db, const std::string& earlier, const fs::path& dir,
                                  std::mt19937_64& rng) {
  const LogMap m = map_log(db);
  auto flip = [&](std::uint64_t at, const char* what) {
    int bit = static_cast<int>(rng() % 8);
    db[at] = static_cast<char>(db[at] ^ (1 << bit));
    return std::string("flipped bit ") + std::to_string(bit) + " at offset " + std::to_string(at) + " (" + what + ")";
  };
  auto zero = [&](std::uint64_t at, std::uint64_t len, const char* what) {
    len = std::min<std::uint64_t>(len, db.size() - at);
    std::fill(db.begin() + static_cast<std::ptrdiff_t>(at), db.begin() + static_cast<std::ptrdiff_t>(at + len), '\0');
    return "zeroed " + std::to_string(len) + " bytes at offset " + std::to_string(at) + " (" + what + ")";
  };
  std::vector<std::uint64_t> older;
  for (auto seg : m.segments)
    if (seg != m.newest) older.push_back(seg);
  std::vector<fs::path> blobs;
  if (fs::exists(dir / "blobs"))
    for (auto& e : fs::directory_iterator(dir / "blobs")) blobs.push_back(e.path());
  std::sort(blobs.begin(), blobs.end());
  switch (d) {
    case Damage::ParentSplitBit: {
      // An inline link whose body starts with the ParentSplit tag.
      std::vector<LogMessage> splits;
      for (auto& msg : m.messages)
        if (msg.kind == MessageKind::InlineLink && msg.len > 1 && msg.first_body == 5) splits.push_back(msg);
      if (splits.empty()) return std::nullopt;
      const LogMessage& s = splits[rng() % splits.size()];
      return flip(s.offset + s.header_len + rng() % s.len, "ParentSplit record");
    }
    case Damage::MessageCrcBit: {
      if (m.messages.empty()) return std::nullopt;
      return flip(m.messages[rng() % m.messages.size()].offset + rng() % 4, "message crc");
    }
    case Damage::SegmentHeaderBit: {
      if (m.segments.empty()) return std::nullopt;
      return flip(m.segments[rng() % m.segments.size()] + rng() % SEG_HEADER_LEN, "segment header");
    }
    case Damage::RandomBit:
      if (db.empty()) return std::nullopt;
      return flip(rng() % db.size(), "anywhere");
    case Damage::ZeroedPage: {
      if (db.size() < 4096) return std::nullopt;
      return zero((rng() % (db.size() / 4096)) * 4096, 4096, "a 4 KiB page");
    }
    case Damage::Truncation: {
      if (db.empty()) return std::nullopt;
      std::uint64_t at = rng() % db.size();
      db.resize(at);
      return "truncated to " + std::to_string(at) + " bytes";
    }
    case Damage::OlderHeaderZeroed:
      if (older.empty()) return std::nullopt;
      return zero(older[rng() % older.size()], SEG_HEADER_LEN, "an older segment header");
    case Damage::OlderSlotZeroed:
      if (older.empty()) return std::nullopt;
      return zero(older[rng() % older.size()], kSegment, "an older segment slot");
    case Damage::OlderSlotCopy: {
      std::vector<std::uint64_t> changed;
      for (std::uint64_t seg = 0; seg < std::min(db.size(), earlier.size()); seg += kSegment)
        if (db.compare(seg, kSegment, earlier, seg, kSegment) != 0) changed.push_back(seg);
      if (changed.empty()) return std::nullopt;
      std::uint64_t seg = changed[rng() % changed.size()];
      std::uint64_t len = std::min<std::uint64_t>({kSegment, db.size() - seg, earlier.size() - seg});
      auto lsns = [&](const std::string& log) {
        const SegmentHeader h = header_at(log, seg);
        return h.ok ? std::to_string(h.lsn) + "/" + std::to_string(h.max_stable_lsn) : std::string("none");
      };
      std::string held = " (lsn/max stable " + lsns(db) + ", earlier " + lsns(earlier) + ")";
      db.replace(seg, len, earlier, seg, len);
      return "slot at offset " + std::to_string(seg) + " swapped for its earlier copy" + held;
    }
    case Damage::NewestBit:
    case Damage::NewestZeros: {
      if (!m.newest || m.newest_end <= *m.newest + SEG_HEADER_LEN) return std::nullopt;
      std::uint64_t first = *m.newest + SEG_HEADER_LEN;
      std::uint64_t at = first + rng() % (m.newest_end - first);
      if (d == Damage::NewestBit) return flip(at, "the newest segment's messages");
      return zero(at, 8 + rng() % 57, "the newest segment's messages");
    }
    case Damage::BlobRemoved:
    case Damage::BlobCut: {
      // A writer killed while it wrote a blob may leave it empty: nothing to cut there.
      if (d == Damage::BlobCut) std::erase_if(blobs, [](const fs::path& p) { return fs::file_size(p) == 0; });
      if (blobs.empty()) return std::nullopt;
      const fs::path& blob = blobs[rng() % blobs.size()];
      if (d == Damage::BlobRemoved) {
        fs::remove(blob);
        return "removed " + blob.filename().string();
      }
      auto size = fs::file_size(blob);
      auto at = rng() % size;
      fs::resize_file(blob, at);
      return "cut " + blob.filename().string() + " to " + std::to_string(at) + " bytes";
    }
    case Damage::DbEmptied:
      db.clear();
      return std::string("emptied db");
    case Damage::DbCut4K: {
      if (db.size() <= 4096) return std::nullopt;
      std::uint64_t at = (1 + rng() % ((db.size() - 1) / 4096)) * 4096;
      db.resize(at);
      return "cut db to " + std::to_string(at) + " bytes";
    }
    case Damage::SlotDuplicated: {
      if (m.segments.size() < 2) return std::nullopt;
      std::uint64_t from = m.segments[rng() % m.segments.size()];
      std::uint64_t to = m.segments[rng() % m.segments.size()];
      if (from == to) to = m.segments[(std::find(m.segments.begin(), m.segments.end(), from) - m.segments.begin() + 1) % m.segments.size()];
      std::uint64_t len = std::min<std::uint64_t>({kSegment, db.size() - from, db.size() - to});
      db.replace(to, len, db, from, len);
      return "slot at offset " + std::to_string(from) + " copied over the one at " + std::to_string(to);
    }
    case Damage::ConfBit: {
      std::string conf = read_file(dir / "conf");
      if (conf.empty()) return std::nullopt;
      std::uint64_t at = rng() % conf.size();
      int bit = static_cast<int>(rng() % 8);
      conf[at] = static_cast<char>(conf[at] ^ (1 << bit));
      write_file(dir / "conf", conf);
      return "flipped bit " + std::to_string(bit) + " at offset " + std::to_string(at) + " of conf";
    }
  }
  return std::nullopt;
}

// The child: opens the database and reports one verdict line.
TEST(TreeDamageCheck, Run) {
  const char* dir = std::getenv("GLISK_DAMAGE_DIR");
  if (!dir) GTEST_SKIP() << "runs as the child of TreeDamage";
  if (std::getenv("GLISK_DAMAGE_DEBUG")) glisk::log::set_max_level(glisk::log::Level::Debug);
  int fd = std::atoi(std::getenv("GLISK_DAMAGE_FD"));
  std::map<int, std::uint64_t> flushed;
  testing::fold_flushed(std::getenv("GLISK_DAMAGE_FLUSHED"), flushed);
  std::string verdict;
  {
    auto db = Db::open(testing::crash_config(dir));
    if (!db) {
      verdict = "refused " + db.error().display();
    } else {
      auto check = testing::check_crash_state(*db, flushed);
      verdict = std::string(testing::crash_state_name(check.state)) + " " + check.detail;
    }
    // Written before the database closes: a close that hangs or dies keeps the verdict.
    verdict += "\n";
    EXPECT_EQ(::write(fd, verdict.data(), verdict.size()), static_cast<ssize_t>(verdict.size()));
  }
}

struct Base {
  std::string name;
  testing::TempDir dir;
  std::map<int, std::uint64_t> flushed;
  std::string earlier;  // the log after the run before the last, when there was one
  fs::path db() const { return dir / "db"; }
};

void killed_run(Base& b, int run) {
  // Enough processor time that the writers flush a few times; retried while none did.
  // GLISK_DAMAGE_KILL_MS=<ms> gives each run more (larger logs, more cleaning).
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto child = testing::run_and_kill("TreeCrashWriter.Run",
                                       {{"GLISK_TREE_CRASH_DIR", b.db().string()}, {"GLISK_TREE_CRASH_RUN", std::to_string(run)}},
                                       "GLISK_TREE_CRASH_FD", std::chrono::milliseconds(env_int("GLISK_DAMAGE_KILL_MS", 250)));
    ASSERT_TRUE(child.killed) << "writer exited on its own with status " << child.status;
    std::size_t before = b.flushed.size();
    testing::fold_flushed(child.reported, b.flushed);
    if (b.flushed.size() >= before + testing::kCrashWriters) return;
  }
}

std::string verdict_of(const fs::path& dir, const std::map<int, std::uint64_t>& flushed, std::string* detail,
                       const char* check = "TreeDamageCheck.Run") {
  auto child = testing::run_bounded(check,
                                    {{"GLISK_DAMAGE_DIR", dir.string()}, {"GLISK_DAMAGE_FLUSHED", flushed_text(flushed)}},
                                    "GLISK_DAMAGE_FD", std::chrono::seconds(20));
  std::string line = child.reported.substr(0, child.reported.find('\n'));
  std::size_t sp = line.find(' ');
  *detail = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (child.timed_out) return "hangs";
  if (line.empty()) {
    *detail = "child status " + std::to_string(child.status);
    return "crashed";
  }
  return line.substr(0, sp);
}

// A refusal must leave every file of the copy at `dir` as it was (`before`) and name the
// file and a byte offset in it; anything else is its own verdict.
std::string judge_refusal(const fs::path& dir, const std::map<std::string, std::string>& before, const std::string& verdict,
                          std::string& detail) {
  if (verdict != "refused") return verdict;
  auto after = contents(dir);
  for (auto& [name, bytes] : before)
    if (after[name] != bytes) detail += " [changed " + name + "]";
  for (auto& [name, bytes] : after)
    if (!before.count(name)) detail += " [added " + name + "]";
  if (after != before) return "refused-but-changed";
  static const std::regex named_offset("offset [0-9]");
  if (!std::regex_search(detail, named_offset) || detail.find("offset None") != std::string::npos) return "refused-unnamed";
  return verdict;
}

TEST(TreeDamage, DurableBytesDamagedAreRefusedOrOpenSound) {
  const int per_cell = env_int("GLISK_DAMAGE_CASES", 2);
  const auto seed = static_cast<std::uint64_t>(env_int("GLISK_DAMAGE_SEED", 57));
  std::vector<std::unique_ptr<Base>> bases;
  for (const char* name : {"killed writer", "clean close", "snapshot + log", "kill rounds"}) {
    bases.push_back(std::make_unique<Base>());
    bases.back()->name = name;
  }
  ASSERT_NO_FATAL_FAILURE(killed_run(*bases[0], 0));
  {
    Base& b = *bases[1];
    auto db = Db::open(testing::crash_config(b.db().string()));
    ASSERT_TRUE(db) << db.error().display();
    std::mutex m;
    EXPECT_EQ(testing::run_crash_writers(*db, 0, 600,
                                         [&](int w, std::uint64_t seq) {
                                           std::lock_guard<std::mutex> l(m);
                                           b.flushed[w] = std::max(b.flushed[w], seq);
                                         }),
              "");
  }
  // The second run's open writes a snapshot of the first run's log; its own log follows.
  ASSERT_NO_FATAL_FAILURE(killed_run(*bases[2], 0));
  bases[2]->earlier = read_file(bases[2]->db() / "db");
  ASSERT_NO_FATAL_FAILURE(killed_run(*bases[2], 1));
  // Rounds enough that segments are cleaned and reused, each open writing a snapshot.
  for (int run = 0; run < 6; ++run) {
    if (run == 5) bases[3]->earlier = read_file(bases[3]->db() / "db");
    ASSERT_NO_FATAL_FAILURE(killed_run(*bases[3], run));
  }

  testing::TempDir work;
  const fs::path copy = work / "case";
  std::map<std::string, int> totals;
  std::map<std::pair<Damage, std::string>, int> by_damage;
  std::vector<std::string> wrong;
  int cases = 0;
  std::string example;  // the first refusal's error
  for (auto& b : bases) {
    ASSERT_FALSE(b->flushed.empty()) << b->name << ": no flush reported";
    std::string detail;
    // Opened as a copy: the base stays as its last writer left it, with no snapshot of its
    // recovered log, so that the newest segment's messages lie above every durable mark but
    // what the writer itself left.
    fs::remove_all(copy);
    fs::copy(b->db(), copy, fs::copy_options::recursive);
    ASSERT_EQ(verdict_of(copy, b->flushed, &detail), "sound") << b->name << " undamaged: " << detail;
    const std::string log = read_file(b->db() / "db");
    // Where each base's replay resumes, for reading a failing case.
    for (auto& e : fs::directory_iterator(b->db()))
      if (e.path().filename().string().rfind("snap.", 0) == 0)
        std::printf("  base %s: %s, db %zu bytes\n", b->name.c_str(), e.path().filename().c_str(), log.size());
    for (Damage d : kDamages) {
      // GLISK_DAMAGE_ONLY=<kind name> runs one kind (a failing case is then quicker to repeat).
      if (const char* only = std::getenv("GLISK_DAMAGE_ONLY"); only && std::string(only) != damage_name(d)) continue;
      for (int i = 0; i < per_cell; ++i) {
        std::mt19937_64 rng(seed * 1000003 + static_cast<std::uint64_t>(cases));
        ++cases;
        std::string damaged = log;
        fs::remove_all(copy);
        fs::copy(b->db(), copy, fs::copy_options::recursive);
        auto what = damage(d, damaged, b->earlier, copy, rng);
        if (!what) continue;
        write_file(copy / "db", damaged);
        auto before = contents(copy);
        std::string verdict = verdict_of(copy, b->flushed, &detail);
        verdict = judge_refusal(copy, before, verdict, detail);
        ++totals[verdict];
        ++by_damage[{d, verdict}];
        // Damage to a page's data, however old, must refuse the open: a read that meets it
        // later counts as wrong.
        if (verdict != "sound" && verdict != "refused") {
          wrong.push_back(b->name + ", " + *what + ": " + verdict + " " + detail);
          // GLISK_DAMAGE_KEEP=<dir> keeps each wrong case, damaged as it was opened, and its base.
          if (const char* keep = std::getenv("GLISK_DAMAGE_KEEP")) {
            fs::path to = fs::path(keep) / std::to_string(wrong.size());
            fs::create_directories(to);
            fs::copy(b->db(), to / "base", fs::copy_options::recursive);
            fs::copy(b->db(), to / "case", fs::copy_options::recursive);
            write_file(to / "case" / "db", damaged);
            write_file(to / "earlier", b->earlier);
            write_file(to / "what", *what + "\n" + flushed_text(b->flushed));
          }
        }
        if (verdict == "refused" && totals[verdict] == 1) example = b->name + ", " + *what + ": " + detail;
        if (std::getenv("GLISK_DAMAGE_VERBOSE")) std::printf("  case %s, %s: %s %s\n", b->name.c_str(), what->c_str(), verdict.c_str(), detail.c_str());
      }
    }
  }
  std::printf("glisk damage table, seed %llu, %d cases:\n", static_cast<unsigned long long>(seed), cases);
  for (auto& [key, n] : by_damage) std::printf("  %-24s %-20s %d\n", damage_name(key.first), key.second.c_str(), n);
  std::printf("  totals:");
  for (auto& [verdict, n] : totals) std::printf(" %s %d,", verdict.c_str(), n);
  std::printf("\n  first refusal: %s\n", example.c_str());
  for (std::size_t i = 0; i < wrong.size() && i < 20; ++i) ADD_FAILURE() << wrong[i];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " damaged databases opened to a wrong state, hung or crashed";
}

// How many segments of its run the newest segment of `db` names as taken over (the runs its
// first notes list after the one naming where the run began), and how many bytes its notes take.
std::pair<std::uint64_t, std::uint64_t> taken_over_named(const std::string& db, std::uint64_t segment = kSegment) {
  const LogMap m = map_log(db, segment);
  if (!m.newest) return {0, 0};
  std::vector<Lsn> notes;
  std::uint64_t end = *m.newest + SEG_HEADER_LEN;
  for (auto& msg : m.messages) {
    if (msg.offset < *m.newest || msg.offset >= *m.newest + segment) continue;
    if (msg.kind != MessageKind::BatchManifest) break;
    notes.push_back(static_cast<Lsn>(get_u64_le(reinterpret_cast<const std::uint8_t*>(db.data()) + msg.offset + msg.header_len)));
    end = msg.offset + msg.header_len + msg.len;
  }
  std::uint64_t n = 0;
  for (std::size_t i = 2; i + 1 < notes.size(); i += 2) n += static_cast<std::uint64_t>(notes[i + 1] - notes[i]) / segment + 1;
  return {n, end - *m.newest};
}

// The busy workload: run `run` writes `cold` keys of its own once, then `writes` small values
// over 500 keys of the same tree, flushing every 1,000 writes.
constexpr int kBusyKeys = 500;
std::string busy_key(int i) {
  char k[24];
  std::snprintf(k, sizeof k, "alpha/key%05d", i % kBusyKeys);
  return k;
}
std::string cold_key(int run, int i) {
  char k[24];
  std::snprintf(k, sizeof k, "beta/%d/key%05d", run, i);
  return k;
}
std::string busy_value(int run, int i) { return "run " + std::to_string(run) + " write " + std::to_string(i); }
// Each write of run `run` in order.
template <class F>
void busy_run(int run, int cold, int writes, F&& write) {
  for (int i = 0; i < cold; ++i) write(cold_key(run, i), busy_value(run, i));
  for (int i = 0; i < writes; ++i) write(busy_key(i), busy_value(run, i));
}
// What the two runs leave.
std::map<std::string, std::string> busy_contents(int cold, int writes) {
  std::map<std::string, std::string> out;
  for (int run = 0; run < 2; ++run)
    busy_run(run, cold, writes, [&](const std::string& k, const std::string& v) { out[k] = v; });
  return out;
}
int busy_writes() { return env_int("GLISK_DAMAGE_BUSY_WRITES", 300000); }
// The number of cold keys is left beside the database's directory for the child.
fs::path busy_cold_file(const fs::path& dir) { return dir.parent_path() / "busy-cold"; }
// Or its segment size and its contents, one "key\tvalue" line each.
fs::path busy_segment_file(const fs::path& dir) { return dir.parent_path() / "busy-segment"; }
fs::path busy_expected_file(const fs::path& dir) { return dir.parent_path() / "busy-expected"; }
void write_contents(const fs::path& p, const std::map<std::string, std::string>& kv) {
  std::string text;
  for (auto& [k, v] : kv) text += k + "\t" + v + "\n";
  write_file(p, text);
}
std::map<std::string, std::string> read_contents(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

// The child: opens the busy database and reports one verdict line: refused, sound (exactly
// what was written, every read succeeding), or what differs.
TEST(TreeDamageBusyCheck, Run) {
  const char* dir = std::getenv("GLISK_DAMAGE_DIR");
  if (!dir) GTEST_SKIP() << "runs as the child of TreeDamage";
  int fd = std::atoi(std::getenv("GLISK_DAMAGE_FD"));
  std::string verdict;
  {
    // A database of other segments says so beside its directory, with what it holds.
    Config config = testing::crash_config(dir);
    const fs::path segment_file = busy_segment_file(dir);
    if (fs::exists(segment_file)) config.segment_size(std::stoull(read_file(segment_file)));
    auto db = Db::open(config);
    if (!db) {
      verdict = "refused " + db.error().display();
    } else {
      verdict = "sound";
      try {
        auto t = db->open_tree("busy");
        if (!t) throw std::runtime_error("open_tree: " + t.error().display());
        std::map<std::string, std::string> seen;
        Iter it = t->iter();
        for (auto item = it.next(); item; item = it.next()) {
          if (!*item) throw std::runtime_error("iterating: " + item->error().display());
          seen[item->value().first.str()] = item->value().second.str();
        }
        const auto expected = fs::exists(segment_file) ? read_contents(busy_expected_file(dir))
                                                       : busy_contents(std::stoi(read_file(busy_cold_file(dir))), busy_writes());
        for (auto& [k, v] : expected) {
          auto got = t->get(k);
          if (!got) throw std::runtime_error("get " + k + ": " + got.error().display());
          if (!*got || (*got)->str() != v || seen[k] != v) {
            verdict = "wrong-state " + k + " holds " + (*got ? (*got)->str() : std::string("nothing"));
            break;
          }
        }
        if (verdict == "sound" && seen.size() != expected.size()) verdict = "wrong-state " + std::to_string(seen.size()) + " keys";
        if (verdict == "sound") {
          auto problems = check_tree(*t);
          if (!problems.empty()) verdict = "invariant-broken " + problems.front();
        }
      } catch (const InternalFailure& e) {
        verdict = std::string("read-throws ") + e.what();
      } catch (const std::exception& e) {
        // A read that reports damage as its error.
        verdict = std::string("read-error ") + e.what();
      }
    }
    verdict += "\n";
    EXPECT_EQ(::write(fd, verdict.data(), verdict.size()), static_cast<ssize_t>(verdict.size()));
  }
}

// A busy database: two clean runs of many small writes (`cold` keys written once, then
// hundreds of thousands of writes over 500 keys), so that the last run took slots over
// many times (more than the 16 freed segments a slot's first notes could name before). The
// first 512 B or 4 KiB of about `sampled` slots zeroed, and each of them put back from its
// copy after the first run, each opened in a child process: refused untouched, or exactly
// what was written with every read succeeding.
void busy_damage(int cold, std::uint64_t sampled, std::uint64_t notes_over) {
  const int writes = busy_writes();
  Base b;
  for (int run = 0; run < 2; ++run) {
    if (run == 1) b.earlier = read_file(b.db() / "db");
    auto db = Db::open(testing::crash_config(b.db().string()));
    ASSERT_TRUE(db) << db.error().display();
    auto t = db->open_tree("busy");
    ASSERT_TRUE(t) << t.error().display();
    int n = 0;
    std::string failure;
    busy_run(run, cold, writes, [&](const std::string& k, const std::string& v) {
      if (auto r = t->insert(k, v); !r && failure.empty()) failure = r.error().display();
      if (++n % 1000 == 0 && failure.empty())
        if (auto r = t->flush(); !r) failure = r.error().display();
    });
    ASSERT_EQ(failure, "");
  }
  const std::string log = read_file(b.db() / "db");
  const std::uint64_t slots = log.size() / kSegment;
  const auto [named, notes_len] = taken_over_named(log);
  std::string detail;
  std::printf("busy base, %d cold keys: db %zu bytes, %llu slots, the newest segment names %llu segments taken over "
              "in %llu bytes of notes\n",
              cold, log.size(), static_cast<unsigned long long>(slots), static_cast<unsigned long long>(named),
              static_cast<unsigned long long>(notes_len));
  // Some slot was taken over more than 16 times in the last run (or its notes are long).
  if (notes_over == 0) ASSERT_GT(named, 16 * slots);
  ASSERT_GT(notes_len, notes_over);

  testing::TempDir work;
  const fs::path copy = work / "case";
  write_file(busy_cold_file(copy), std::to_string(cold));
  fs::copy(b.db(), copy, fs::copy_options::recursive);
  ASSERT_EQ(verdict_of(copy, b.flushed, &detail, "TreeDamageBusyCheck.Run"), "sound") << detail;
  std::map<std::string, int> totals;
  std::vector<std::string> wrong;
  const std::uint64_t step = std::max<std::uint64_t>(1, slots / sampled) * kSegment;
  for (std::uint64_t slot = 0; slot < log.size(); slot += step) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (std::uint64_t len : {512, 4096}) {
      std::string damaged = log;
      std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(slot), std::min<std::uint64_t>(len, log.size() - slot), '\0');
      cases.emplace_back("first " + std::to_string(len) + " bytes of the slot at " + std::to_string(slot) + " zeroed",
                         std::move(damaged));
    }
    if (slot < b.earlier.size() && log.compare(slot, kSegment, b.earlier, slot, kSegment) != 0) {
      std::string damaged = log;
      const std::uint64_t len = std::min<std::uint64_t>({kSegment, log.size() - slot, b.earlier.size() - slot});
      damaged.replace(slot, len, b.earlier, slot, len);
      cases.emplace_back("slot at " + std::to_string(slot) + " put back from the first run", std::move(damaged));
    }
    for (auto& [what, damaged] : cases) {
      fs::remove_all(copy);
      fs::copy(b.db(), copy, fs::copy_options::recursive);
      write_file(copy / "db", damaged);
      auto before = contents(copy);
      std::string verdict = verdict_of(copy, b.flushed, &detail, "TreeDamageBusyCheck.Run");
      verdict = judge_refusal(copy, before, verdict, detail);
      ++totals[verdict];
      if (verdict != "sound" && verdict != "refused") wrong.push_back(what + ": " + verdict + " " + detail);
      if (std::getenv("GLISK_DAMAGE_VERBOSE")) std::printf("  %s: %s %s\n", what.c_str(), verdict.c_str(), detail.c_str());
    }
  }
  std::printf("  totals:");
  for (auto& [verdict, n] : totals) std::printf(" %s %d,", verdict.c_str(), n);
  std::printf("\n");
  for (std::size_t i = 0; i < wrong.size() && i < 20; ++i) ADD_FAILURE() << wrong[i];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " damaged copies opened to a wrong state, hung or crashed";
}

// Every slot of a small busy database.
TEST(TreeDamage, EverySlotOfABusyDatabaseZeroedAtItsStartOrPutBackIsRefusedOrOpensSound) {
  busy_damage(2000, UINT64_MAX, 0);
}

// A larger one, whose newest segment's notes go on past the first 4 KiB of its slot.
TEST(TreeDamage, SlotsOfALargerBusyDatabaseZeroedAtTheirStartOrPutBackAreRefusedOrOpenSound) {
  busy_damage(150000, 16, 4096);
}

}  // namespace
}  // namespace glisk

namespace glisk {
namespace {

// Busy databases of 4 KiB segments: `writes` small values over `keys` keys of the tree "busy"
// per run, flushed every 1,000, so that a run leaves its taken-over segments in more
// stretches than a slot's notes could name before this version.
constexpr std::uint64_t kSmallSegment = 4 << 10;
std::string small_busy_key(int i) {
  char k[24];
  std::snprintf(k, sizeof k, "alpha/key%05d", i);
  return k;
}
void small_busy_run(const fs::path& dir, int run, int writes, int keys, std::map<std::string, std::string>& held) {
  Config config = testing::crash_config(dir.string());
  config.segment_size(kSmallSegment);
  auto db = Db::open(config);
  ASSERT_TRUE(db) << db.error().display();
  auto t = db->open_tree("busy");
  ASSERT_TRUE(t) << t.error().display();
  for (int i = 0; i < writes; ++i) {
    std::string k = small_busy_key(i % keys), v = "run " + std::to_string(run) + " write " + std::to_string(i);
    ASSERT_TRUE(t->insert(k, v));
    held[k] = v;
    if ((i + 1) % 1000 == 0) ASSERT_TRUE(t->flush());
  }
  ASSERT_TRUE(t->flush());
}

// The first 512 bytes of every slot of the database at `dir` zeroed in turn, each copy
// opened in a child: refused untouched and named, or exactly `held` with every read
// succeeding and iteration agreeing with `get` (or one of the `also` verdicts).
void every_slot_start_zeroed(const fs::path& dir, const std::map<std::string, std::string>& held, const std::string& name,
                             const std::set<std::string>& also = {}) {
  const std::string log = read_file(dir / "db");
  testing::TempDir work;
  const fs::path copy = work / "case";
  write_file(busy_segment_file(copy), std::to_string(kSmallSegment));
  write_contents(busy_expected_file(copy), held);
  std::map<std::string, int> totals;
  std::vector<std::string> wrong;
  std::string detail;
  for (std::uint64_t slot = 0; slot < log.size(); slot += kSmallSegment) {
    fs::remove_all(copy);
    fs::copy(dir, copy, fs::copy_options::recursive);
    std::string damaged = log;
    std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(slot), std::min<std::uint64_t>(512, log.size() - slot), '\0');
    write_file(copy / "db", damaged);
    auto before = contents(copy);
    std::string verdict = verdict_of(copy, {}, &detail, "TreeDamageBusyCheck.Run");
    verdict = judge_refusal(copy, before, verdict, detail);
    ++totals[verdict];
    if (verdict != "sound" && verdict != "refused" && !also.count(verdict))
      wrong.push_back("first 512 bytes of the slot at " + std::to_string(slot) + " zeroed: " + verdict + " " + detail);
  }
  std::printf("%s: db %zu bytes, totals:", name.c_str(), log.size());
  for (auto& [verdict, n] : totals) std::printf(" %s %d,", verdict.c_str(), n);
  std::printf("\n");
  for (std::size_t i = 0; i < wrong.size() && i < 10; ++i) ADD_FAILURE() << name << ", " << wrong[i];
  EXPECT_TRUE(wrong.empty()) << name << ": " << wrong.size() << " damaged copies opened wrong, hung or crashed";
}

// A run that takes slots over in more stretches than a slot's notes hold room for still
// names every one (it grows the file instead of taking over a slot whose segment would add
// a stretch): the run, and the next one after it, are checked for missing segments.
TEST(TreeDamage, ABusyRunOfSmallSegmentsAndTheNextOneKeepCheckingForMissingSegments) {
  testing::TempDir base;
  const fs::path dir = base / "db";
  std::map<std::string, std::string> held;
  ASSERT_NO_FATAL_FAILURE(small_busy_run(dir, 0, 20000, 3000, held));
  // Before this version the newest segment's notes said the run stopped accounting.
  const auto [named, notes_len] = taken_over_named(read_file(dir / "db"), kSmallSegment);
  EXPECT_GT(named, 0u);
  EXPECT_LE(notes_len, SEG_HEADER_LEN + kSmallSegment / 4);
  every_slot_start_zeroed(dir, held, "busy run");
  ASSERT_NO_FATAL_FAILURE(small_busy_run(dir, 1, 3000, 3000, held));
  every_slot_start_zeroed(dir, held, "the run after it");
}

// A database left by an earlier version's run that stopped accounting (the same workload:
// 20,000 writes over 3,000 keys, closed cleanly), gzipped: the next run, under this version,
// is checked again, although the segment its replay resumes in says its run stopped.
TEST(TreeDamage, TheRunAfterOneThatStoppedAccountingIsCheckedAgain) {
  testing::TempDir base;
  const fs::path dir = base / "db";
  fs::copy(GLISK_TREE_FIXTURES "/stopped_accounting_db", dir, fs::copy_options::recursive);
  {
    gzFile in = gzopen((dir / "db.gz").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string log;
    char buf[1 << 16];
    for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
    gzclose(in);
    fs::remove(dir / "db.gz");
    // The stopped form: the notes that the run's freed segments are not named, and the run's.
    const auto [named, notes_len] = taken_over_named(log, kSmallSegment);
    ASSERT_EQ(named, 0u);
    ASSERT_GT(notes_len, SEG_HEADER_LEN);
    write_file(dir / "db", log);
  }
  std::map<std::string, std::string> held;
  for (int i = 0; i < 20000; ++i) held[small_busy_key(i % 3000)] = "run 0 write " + std::to_string(i);
  // The stopped run itself left nothing to check its missing segments against: damage to its
  // slots may open to a wrong state at this first open, but a read that meets the damage
  // reports it as an error instead of throwing.
  every_slot_start_zeroed(dir, held, "the run that stopped accounting", {"wrong-state", "read-error"});
  ASSERT_NO_FATAL_FAILURE(small_busy_run(dir, 1, 3000, 3000, held));
  every_slot_start_zeroed(dir, held, "the run after one that stopped accounting");
}

// Every entry under `dir`, directories included, with a file's contents.
std::map<std::string, std::string> entries(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  return out;
}

// A file of a database removed: the log, the blobs' folder, or the settings with the
// database then opened under another segment size. Each open is refused, naming the file
// and a byte offset, and leaves the folder as it was; with its own segment size the
// database without "conf" opens whole and gets its settings back.
TEST(TreeDamage, AFileRemovedIsRefusedAndTheFolderLeftAsItWas) {
  testing::TempDir base;
  const fs::path dir = base / "db";
  const std::string big(40 << 10, 'b');  // past a quarter of a segment: a blob file
  for (int run = 0; run < 2; ++run) {     // the second open writes a snapshot
    auto db = Db::open(testing::crash_config(dir.string()));
    ASSERT_TRUE(db) << db.error().display();
    auto t = db->open_tree("t");
    ASSERT_TRUE(t) << t.error().display();
    // Several segments, so that a larger segment size cannot read the log as one of its own.
    for (int i = 0; i < 3000; ++i)
      ASSERT_TRUE(t->insert("k" + std::to_string(i), "run " + std::to_string(run) + std::string(100, 'v')));
    ASSERT_TRUE(t->insert("big", big));
    ASSERT_TRUE(t->flush());
  }
  ASSERT_FALSE(fs::is_empty(dir / "blobs"));
  struct Case {
    const char* removed;
    std::uint64_t segment_size;
  } cases[] = {{"db", 64 << 10}, {"blobs", 64 << 10}, {"conf", 4 << 10}, {"conf", 256 << 10}};
  static const std::regex named_offset("offset [0-9]");
  for (const Case& c : cases) {
    const std::string what = std::string(c.removed) + " removed, opened with segments of " + std::to_string(c.segment_size);
    testing::TempDir work;
    const fs::path copy = work / "case";
    fs::copy(dir, copy, fs::copy_options::recursive);
    fs::remove_all(copy / c.removed);
    const auto before = entries(copy);
    Config config = testing::crash_config(copy.string());
    config.segment_size(c.segment_size);
    auto db = Db::open(config);
    ASSERT_FALSE(db) << what;
    EXPECT_TRUE(std::regex_search(db.error().display(), named_offset)) << what << ": " << db.error().display();
    EXPECT_NE(db.error().display().find(copy.string()), std::string::npos) << what << ": " << db.error().display();
    EXPECT_EQ(db.error().display().find("offset None"), std::string::npos) << what;
    EXPECT_EQ(entries(copy), before) << what << ": " << db.error().display();
  }
  // A database of the previous format whose open is refused keeps its settings' label, which
  // the open had moved to the current format before recovery.
  {
    testing::TempDir old;
    fs::copy(GLISK_TREE_FIXTURES "/whole_parent_db", old.path(), fs::copy_options::recursive);
    std::string log = read_file(old / "db");
    std::fill_n(log.begin(), SEG_HEADER_LEN, '\0');  // the first segment's header lost
    write_file(old / "db", log);
    const auto before = entries(old.path());
    Config config;
    config.path(old.path()).segment_size(4096).flush_every_ms(std::nullopt);
    auto db = Db::open(config);
    ASSERT_FALSE(db);
    EXPECT_TRUE(std::regex_search(db.error().display(), named_offset)) << db.error().display();
    EXPECT_EQ(entries(old.path()), before) << db.error().display();
  }
  testing::TempDir work;
  const fs::path copy = work / "case";
  fs::copy(dir, copy, fs::copy_options::recursive);
  const std::string conf = read_file(copy / "conf");
  fs::remove(copy / "conf");
  {
    auto db = Db::open(testing::crash_config(copy.string()));
    ASSERT_TRUE(db) << db.error().display();
    auto t = db->open_tree("t");
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ((*t->get("k7"))->str(), "run 1" + std::string(100, 'v'));
    EXPECT_EQ((*t->get("big"))->str(), big);
  }
  EXPECT_EQ(read_file(copy / "conf"), conf);
}

}  // namespace
}  // namespace glisk
