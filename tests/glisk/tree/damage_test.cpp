// Damage to bytes a database already made durable: a seeded table of single mutations of its
// log file (a bit of a ParentSplit record, of a message checksum, of a segment header, any
// bit, a zeroed 4 KiB page, a truncation) on three databases with flushed commits (a killed
// writer, a clean close, a snapshot with a later log). Each damaged copy is opened in a
// child process under a time bound: it must be refused, leaving the files as they were,
// or open to a state the crash loop's checks call sound. Anything else (a hang among it)
// is counted and fails the test. CI runs more cases (scripts/ci/glisk-crash.sh).
#include <cstdlib>
#include <fstream>
#include <random>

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
};
LogMap map_log(const std::string& db) {
  LogMap m;
  for (std::uint64_t seg = 0; seg + SEG_HEADER_LEN <= db.size(); seg += kSegment) {
    auto* base = reinterpret_cast<const std::uint8_t*>(db.data());
    if (!SegmentHeader::decode(std::span<const std::uint8_t, SEG_HEADER_LEN>(base + seg, SEG_HEADER_LEN)).ok) continue;
    m.segments.push_back(seg);
    const std::uint64_t end = std::min<std::uint64_t>(seg + kSegment, db.size());
    for (std::uint64_t at = seg + SEG_HEADER_LEN; at + MAX_MSG_HEADER_LEN <= end;) {
      auto h = MessageHeader::read_from(std::span<const std::uint8_t>(base + at, std::min<std::uint64_t>(128, end - at)));
      if (!h || h->first.crc32 == 0 || h->first.kind == MessageKind::Corrupted || h->first.kind == MessageKind::Cap) break;
      std::uint64_t total = h->second + h->first.len;
      if (at + total > end) break;
      m.messages.push_back({at, h->second, h->first.len, h->first.kind, h->first.len ? base[at + h->second] : std::uint8_t{0}});
      at += total;
    }
  }
  return m;
}

enum class Damage { ParentSplitBit, MessageCrcBit, SegmentHeaderBit, RandomBit, ZeroedPage, Truncation };
constexpr Damage kDamages[] = {Damage::ParentSplitBit, Damage::MessageCrcBit, Damage::SegmentHeaderBit,
                               Damage::RandomBit,      Damage::ZeroedPage,    Damage::Truncation};
const char* damage_name(Damage d) {
  switch (d) {
    case Damage::ParentSplitBit: return "parent-split bit";
    case Damage::MessageCrcBit: return "message crc bit";
    case Damage::SegmentHeaderBit: return "segment header bit";
    case Damage::RandomBit: return "random bit";
    case Damage::ZeroedPage: return "4 KiB zeroed";
    case Damage::Truncation: return "truncation";
  }
  return "?";
}

// Applies one seeded mutation to the log file `db`; returns what it did, or nothing when
// the log has no place for it.
std::optional<std::string> damage(Damage d, std::string& db, std::mt19937_64& rng) {
  const LogMap m = map_log(db);
  auto flip = [&](std::uint64_t at, const char* what) {
    int bit = static_cast<int>(rng() % 8);
    db[at] = static_cast<char>(db[at] ^ (1 << bit));
    return std::string("flipped bit ") + std::to_string(bit) + " at offset " + std::to_string(at) + " (" + what + ")";
  };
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
      std::uint64_t at = (rng() % (db.size() / 4096)) * 4096;
      std::fill(db.begin() + static_cast<std::ptrdiff_t>(at), db.begin() + static_cast<std::ptrdiff_t>(at + 4096), '\0');
      return "zeroed 4 KiB at offset " + std::to_string(at);
    }
    case Damage::Truncation: {
      if (db.empty()) return std::nullopt;
      std::uint64_t at = rng() % db.size();
      db.resize(at);
      return "truncated to " + std::to_string(at) + " bytes";
    }
  }
  return std::nullopt;
}

// The child: opens the database and reports one verdict line.
TEST(TreeDamageCheck, Run) {
  const char* dir = std::getenv("GLISK_DAMAGE_DIR");
  if (!dir) GTEST_SKIP() << "runs as the child of TreeDamage";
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
  fs::path db() const { return dir / "db"; }
};

void killed_run(Base& b, int run) {
  // Enough processor time that the writers flush a few times; retried while none did.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto child = testing::run_and_kill("TreeCrashWriter.Run",
                                       {{"GLISK_TREE_CRASH_DIR", b.db().string()}, {"GLISK_TREE_CRASH_RUN", std::to_string(run)}},
                                       "GLISK_TREE_CRASH_FD", std::chrono::milliseconds(250));
    ASSERT_TRUE(child.killed) << "writer exited on its own with status " << child.status;
    std::size_t before = b.flushed.size();
    testing::fold_flushed(child.reported, b.flushed);
    if (b.flushed.size() >= before + testing::kCrashWriters) return;
  }
}

std::string verdict_of(const fs::path& dir, const std::map<int, std::uint64_t>& flushed, std::string* detail) {
  auto child = testing::run_bounded("TreeDamageCheck.Run",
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

TEST(TreeDamage, DurableBytesDamagedAreRefusedOrOpenSound) {
  const int per_cell = env_int("GLISK_DAMAGE_CASES", 2);
  const auto seed = static_cast<std::uint64_t>(env_int("GLISK_DAMAGE_SEED", 57));
  std::vector<std::unique_ptr<Base>> bases;
  for (const char* name : {"killed writer", "clean close", "snapshot + log"}) {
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
  ASSERT_NO_FATAL_FAILURE(killed_run(*bases[2], 1));

  std::map<std::string, int> totals;
  std::map<std::pair<Damage, std::string>, int> by_damage;
  std::vector<std::string> wrong;
  testing::TempDir work;
  const fs::path copy = work / "case";
  int cases = 0;
  std::string example;  // the first refusal's error
  for (auto& b : bases) {
    ASSERT_FALSE(b->flushed.empty()) << b->name << ": no flush reported";
    std::string detail;
    ASSERT_EQ(verdict_of(b->db(), b->flushed, &detail), "sound") << b->name << " undamaged: " << detail;
    const std::string log = read_file(b->db() / "db");
    for (Damage d : kDamages) {
      for (int i = 0; i < per_cell; ++i) {
        std::mt19937_64 rng(seed * 1000003 + static_cast<std::uint64_t>(cases));
        ++cases;
        std::string damaged = log;
        auto what = damage(d, damaged, rng);
        if (!what) continue;
        fs::remove_all(copy);
        fs::copy(b->db(), copy, fs::copy_options::recursive);
        write_file(copy / "db", damaged);
        auto before = contents(copy);
        std::string verdict = verdict_of(copy, b->flushed, &detail);
        if (verdict == "refused") {
          auto after = contents(copy);
          for (auto& [name, bytes] : before)
            if (after[name] != bytes) detail += " [changed " + name + "]";
          for (auto& [name, bytes] : after)
            if (!before.count(name)) detail += " [added " + name + "]";
          if (after != before) verdict = "refused-but-changed";
        }
        ++totals[verdict];
        ++by_damage[{d, verdict}];
        // Damage to a page's data, however old, must refuse the open: a read that meets it
        // later counts as wrong.
        if (verdict != "sound" && verdict != "refused")
          wrong.push_back(b->name + ", " + *what + ": " + verdict + " " + detail);
        if (verdict == "refused" && totals[verdict] == 1) example = b->name + ", " + *what + ": " + detail;
      }
    }
  }
  std::printf("glisk damage table, seed %llu, %d cases:\n", static_cast<unsigned long long>(seed), cases);
  for (auto& [key, n] : by_damage) std::printf("  %-20s %-20s %d\n", damage_name(key.first), key.second.c_str(), n);
  std::printf("  totals:");
  for (auto& [verdict, n] : totals) std::printf(" %s %d,", verdict.c_str(), n);
  std::printf("\n  first refusal: %s\n", example.c_str());
  for (std::size_t i = 0; i < wrong.size() && i < 20; ++i) ADD_FAILURE() << wrong[i];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " damaged databases opened to a wrong state, hung or crashed";
}

}  // namespace
}  // namespace glisk
