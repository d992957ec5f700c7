// The store migration over real file stores and the in-memory repository: one file's copy
// with its retries, one hash's files, and the passes of a whole run, with the log lines
// they write. Pauses are shortened; everything else is as the executable runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/details.h"
#include "core/formats.h"
#include "core/io_error.h"
#include "core/progress.h"
#include "migrate_store/migrate_store.h"
#include "store/file_store/file_store.h"
#include "support/mem_repo.h"
#include "support/repo_fixtures.h"
#include "sync/runtime.h"
#include "trace/trace.h"

namespace vex::migrate_store {
namespace {

namespace fs = std::filesystem;
using testing::MemRepo;
using testing::test_hash;

// The messages of the store migration's events, in order.
class Lines final : public trace::Layer {
 public:
  bool enabled(const trace::Callsite& cs) const override {
    return !cs.is_span && std::string_view(cs.target) == kTarget;
  }
  void on_event(const trace::Event& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(trace::level_name(e.callsite.level)) + " " + e.message);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(std::string_view prefix) {
    auto l = all();
    return std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  bool has(std::string_view line) {
    auto l = all();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A file store whose opens of old files fail a given number of times first, and which
// counts the opens and the saves it is asked for (the counters are shared by copies).
class CountingStore : public store::Provided<CountingStore> {
 public:
  struct Counters {
    std::atomic<int> failing_opens{0};
    std::string failing_id;  // empty: every identifier
    std::atomic<int> opens{0};
    std::atomic<int> saves{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::vector<std::string> content_types;
  };
  explicit CountingStore(store::FileStore inner) : inner_(std::move(inner)) {}

  store::StoreFuture<void> health_check() const { return inner_.health_check(); }
  store::StoreFuture<store::IoStream> to_stream(repo::Identifier id, std::optional<std::uint64_t> at,
                                                std::optional<std::uint64_t> len) const {
    ++c_->opens;
    if (c_->failing_opens > 0 && (c_->failing_id.empty() || c_->failing_id == id)) {
      --c_->failing_opens;
      co_return Err(StoreError(StoreError::ReadStream{IoError::other("flaky")}));
    }
    co_return co_await inner_.to_stream(std::move(id), at, len);
  }
  store::StoreFuture<repo::Identifier> save_stream(store::IoStream s, MediaType ct) const {
    ++c_->saves;
    c_->content_types.push_back(std::string(ct.essence()));
    const int now = ++c_->in_flight;
    int seen = c_->most_in_flight;
    while (now > seen && !c_->most_in_flight.compare_exchange_weak(seen, now)) {
    }
    auto saved = co_await inner_.save_stream(std::move(s), std::move(ct));
    --c_->in_flight;
    co_return saved;
  }
  Counters& counters() const { return *c_; }

 private:
  store::FileStore inner_;
  std::shared_ptr<Counters> c_ = std::make_shared<Counters>();
};

Details png_details() { return Details::from_parts(InternalFormat(ImageFormat::Png), 1, 1, std::nullopt); }

constexpr Pauses kNoPause{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

struct MigrateStoreTest : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("vex-migrate-store-" + Uuid::new_v4().to_string());
  std::shared_ptr<MemRepo> repo = MemRepo::make();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::optional<store::FileStore> old_files, new_files;
  std::shared_ptr<TmpDir> tmp;

  MigrateStoreTest() {
    fs::create_directories(dir);
    trace::add_layer(lines);
    old_files = run(store::FileStore::build(dir / "old", repo)).value();
    new_files = run(store::FileStore::build(dir / "new", repo)).value();
  }
  ~MigrateStoreTest() override {
    trace::remove_layer(lines.get());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    rt::LocalSet set;
    return set.block_on(std::move(op));
  }
  // A file in the old store with details recorded for it.
  repo::Identifier old_file(const std::string& content, bool with_details = true) {
    auto id = run(old_files->save_bytes(Bytes::copy_from(content), MediaType::from_static("image/png"))).value();
    if (with_details) {
      EXPECT_TRUE(run(repo->relate_details(id, png_details())));
    }
    return id;
  }
  std::string new_content(const repo::Identifier& id) {
    std::ifstream in(dir / "new" / id, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A hash with an original, and optionally a motion file and variants, in the old store.
  Hash hash_with_files(std::uint32_t n, bool motion, std::vector<std::string> variants) {
    Hash h = test_hash(n);
    EXPECT_TRUE(run(repo->create_hash(h, old_file("original " + std::to_string(n)))).value());
    if (motion) {
      EXPECT_TRUE(run(repo->relate_motion_identifier(h, old_file("motion " + std::to_string(n)))));
    }
    for (const auto& v : variants)
      EXPECT_TRUE(run(repo->relate_variant_identifier(h, v, old_file(v + " " + std::to_string(n)))).value());
    return h;
  }
  MigrateOptions options(std::size_t concurrency = 32, bool skip = false) {
    MigrateOptions o;
    o.concurrency = concurrency;
    o.skip_missing_files = skip;
    o.pauses = kNoPause;
    return o;
  }
};

TEST(StoreMigrationProgress, PercentagesEtaAndDurationText) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Text {
    SecsNanos d;
    const char* text;
  };
  for (const Text& t : std::vector<Text>{{{90, 0}, "90s"},
                                         {{1, 500'000'000}, "1.5s"},
                                         {{0, 250'000'000}, "250ms"},
                                         {{0, 1'500'000}, "1.5ms"},
                                         {{0, 3'000}, "3\u00b5s"},
                                         {{0, 999}, "999ns"},
                                         {{0, 0}, "0ns"},
                                         {{2, 1}, "2.000000001s"}})
    EXPECT_EQ(duration_text(t.d), t.text);

  struct Case {
    std::uint64_t done, total;
    std::uint32_t reported;
    nanoseconds elapsed;
    std::optional<std::uint32_t> percent;
    SecsNanos eta;
  };
  const Case cases[] = {
      {0, 262, 0, seconds(1), std::nullopt, {}},             // nothing done yet
      {1, 0, 0, seconds(1), std::nullopt, {}},               // nothing to count against
      {2, 262, 0, seconds(1), std::nullopt, {}},             // still 0 %
      {3, 262, 0, seconds(3), 1, {259, 0}},                  // 1 % in 3 s: 1 s per hash left
      {97, 262, 36, seconds(97), 37, {165, 0}},              // 37 %, not 48 %
      {97, 262, 37, seconds(97), std::nullopt, {}},          // 37 % is written already
      {256, 262, 96, seconds(10), 97, {0, 234'375'000}},     // 97 %, not 128 %
      {150, 150, 99, seconds(10), 100, {}},                  // the last hash: 100 %, no time left
      {151, 150, 99, seconds(10), 100, {}},                  // more than counted is still 100 %
      {2, 3, 0, milliseconds(1001), 66, {0, 500'500'000}},   // 500.5 ms per hash
      {3, 7, 0, nanoseconds(10), 42, {0, 13}},               // truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.done << "/" << c.total);
    auto line = progress_at(c.done, c.total, c.reported, c.elapsed);
    ASSERT_EQ(line.has_value(), c.percent.has_value());
    if (!line) continue;
    EXPECT_EQ(line->percent, *c.percent);
    EXPECT_EQ(line->eta, c.eta);
  }
}

TEST_F(MigrateStoreTest, CatchUpHappensOnceAndCountsWhatIsLeft) {
  MigrationContext<store::FileStore, store::FileStore> ctx(tmp, repo, *old_files, *new_files, 900, 30, true, false,
                                                           kNoPause);
  ctx.finished = 300;
  ctx.catch_up();
  EXPECT_EQ(ctx.expected_total, 600u);
  EXPECT_EQ(ctx.finished, 0u);
  ctx.finished = 5;
  ctx.catch_up();  // a later task: the totals were moved already
  EXPECT_EQ(ctx.expected_total, 600u);
  EXPECT_EQ(ctx.finished, 5u);
  EXPECT_EQ(lines->all(), std::vector<std::string>{"WARN Caught up to previous migration's end. 600 hashes will be migrated"});
}

TEST_F(MigrateStoreTest, FileCopyRetriesAndSkipsMissingFiles) {
  CountingStore old_store(*old_files);
  // Three failed opens, then the copy: "+1" to "+3", the recorded media type for the save.
  repo::Identifier id = old_file("abc");
  old_store.counters().failing_opens = 3;
  auto copied = run(migrate_file(tmp, repo, old_store, *new_files, id, false, 30, kNoPause));
  ASSERT_TRUE(copied) << copied.error().as<FileCopyError::OldStore>()->error.log_form();
  EXPECT_EQ(new_content(*copied), "abc");
  EXPECT_EQ(old_store.counters().opens, 4);
  EXPECT_EQ(lines->all(), (std::vector<std::string>{"WARN Failed moving file. Retrying +1",
                                                     "WARN Failed moving file. Retrying +2",
                                                     "WARN Failed moving file. Retrying +3"}));
  EXPECT_TRUE(fs::exists(dir / "old" / id));  // nothing leaves the old store

  // A missing file under skip: one attempt, no line, the not-found comes back.
  CountingStore missing_store(*old_files);
  auto skipped = run(migrate_file(tmp, repo, missing_store, *new_files, "no/such/file", true, 30, kNoPause));
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(skipped.error().is_missing_old_file());
  EXPECT_EQ(missing_store.counters().opens, 1);
  EXPECT_EQ(lines->all().size(), 3u);

  // Without skip: 11 attempts, "+1" to "+10", then the ERROR.
  auto failed = run(migrate_file(tmp, repo, missing_store, *new_files, "no/such/file", false, 30, kNoPause));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_missing_old_file());
  EXPECT_EQ(missing_store.counters().opens, 12);
  auto all = lines->all();
  EXPECT_EQ(all.size(), 3u + 11u);
  EXPECT_EQ(all[3], "WARN Failed moving file. Retrying +1");
  EXPECT_EQ(all[12], "WARN Failed moving file. Retrying +10");
  EXPECT_EQ(all[13], "ERROR Error migrating file, not retrying");

  // A new store that cannot save is retried like any failure, skip or not.
  fs::remove_all(dir / "new");
  std::ofstream(dir / "new") << "not a directory";
  auto unsaved = run(migrate_file(tmp, repo, *old_files, *new_files, id, true, 30, kNoPause));
  ASSERT_FALSE(unsaved);
  EXPECT_NE(unsaved.error().as<FileCopyError::NewStore>(), nullptr);
  EXPECT_EQ(lines->count("ERROR Error migrating file"), 2u);
}

TEST_F(MigrateStoreTest, FileCopyInspectsAFileWithoutDetailsOnceAndRecordsThem) {
  // A real 1x1 PNG: the details come from inspecting it.
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
      0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05,
      0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
      0x60, 0x82};
  tmp = run(TmpDir::init()).value();
  CountingStore old_store(*old_files);
  CountingStore new_store(*new_files);
  repo::Identifier id = old_file(std::string(reinterpret_cast<const char*>(kPng), sizeof kPng), false);
  auto copied = run(migrate_file(tmp, repo, old_store, new_store, id, false, 30, kNoPause));
  ASSERT_TRUE(copied);
  EXPECT_EQ(old_store.counters().opens, 2);  // the stream, and the whole file for inspection
  EXPECT_EQ(new_store.counters().content_types, std::vector<std::string>{"image/png"});
  auto recorded = run(repo->details(id)).value();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->inner.width, 1);

  // move_details: the record goes to the new identifier; without one nothing changes.
  EXPECT_TRUE(run(move_details(repo, id, *copied)));
  EXPECT_FALSE(run(repo->details(id)).value());
  EXPECT_EQ(run(repo->details(*copied)).value(), recorded);
  repo->reset_calls();
  EXPECT_TRUE(run(move_details(repo, "none", "other")));
  EXPECT_EQ(repo->calls("relate_details") + repo->calls("cleanup_details"), 0u);

  // Inspection failing every time: 11 attempts, each opening twice, a Details failure.
  repo::Identifier junk = old_file("not media", false);
  old_store.counters().opens = 0;
  auto failed = run(migrate_file(tmp, repo, old_store, new_store, junk, true, 30, kNoPause));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().as<FileCopyError::Details>(), nullptr);
  EXPECT_EQ(old_store.counters().opens, 22);
  EXPECT_TRUE(run(TmpDir::cleanup(std::move(tmp))));
}

TEST_F(MigrateStoreTest, HashMovesMotionVariantsThenOriginalAndIsSkippedOnceMarked) {
  Hash h = hash_with_files(1, true, {"thumb.webp", "small.png"});
  const auto old_original = run(repo->identifier(h)).value().value();
  const auto old_motion = run(repo->motion_identifier(h)).value().value();
  ASSERT_TRUE(run(migrate_store(*old_files, *new_files, repo, tmp, options())));

  const auto original = run(repo->identifier(h)).value().value();
  const auto motion = run(repo->motion_identifier(h)).value().value();
  EXPECT_NE(original, old_original);
  EXPECT_EQ(new_content(original), "original 1");
  EXPECT_EQ(new_content(motion), "motion 1");
  const auto variants = run(repo->variants(h)).value();
  ASSERT_EQ(variants.size(), 2u);
  for (const auto& [variant, id] : variants) EXPECT_EQ(new_content(id), variant + " 1");
  EXPECT_TRUE(run(repo->details(original)).value());
  EXPECT_FALSE(run(repo->details(old_original)).value());
  EXPECT_FALSE(run(repo->details(old_motion)).value());
  // A finished run clears its records.
  EXPECT_FALSE(run(repo->is_continuing_migration()).value());
  EXPECT_EQ(lines->all(), (std::vector<std::string>{"WARN Running checks", "WARN Checks complete, migrating store",
                                                     "WARN 1 hashes will be migrated",
                                                     "INFO Migrated 100% of hashes (1/1 total hashes)",
                                                     "INFO ETA: 0ns from now",
                                                     "WARN Migration completed successfully"}));

  // Marked as moved (as a killed run leaves it): the hash is passed over, nothing is copied.
  ASSERT_TRUE(run(repo->mark_migrated("whatever", original)));
  CountingStore new_store(*new_files);
  ASSERT_TRUE(run(migrate_store(*new_files, new_store, repo, tmp, options())));
  EXPECT_EQ(new_store.counters().saves, 0);
  EXPECT_TRUE(lines->has("WARN Continuing previous migration of 1 total hashes"));
  EXPECT_FALSE(lines->has("WARN Caught up to previous migration's end. 1 hashes will be migrated"));
}

TEST_F(MigrateStoreTest, MissingFilesAndMissingIdentifiers) {
  Hash h = hash_with_files(1, true, {"thumb.webp"});
  const auto original = run(repo->identifier(h)).value().value();
  fs::remove(dir / "old" / run(repo->motion_identifier(h)).value().value());
  fs::remove(dir / "old" / run(repo->variants(h)).value().at(0).second);
  fs::remove(dir / "old" / original);
  ASSERT_TRUE(run(migrate_store(*old_files, *new_files, repo, tmp, options(32, true))));
  const std::string shown = h.log_form();
  EXPECT_TRUE(lines->has("WARN Skipping motion file for hash " + shown));
  EXPECT_TRUE(lines->has("WARN Skipping variant thumb.webp for hash " + shown));
  EXPECT_TRUE(lines->has("WARN Skipping original file for hash " + shown));
  // Skipped files keep their records.
  EXPECT_EQ(run(repo->identifier(h)).value(), original);
  EXPECT_FALSE(run(repo->is_continuing_migration()).value());

  // Without skipping, a missing file fails the pass; the run gives up after 50 passes.
  auto failed = run(migrate_store(*old_files, *new_files, repo, tmp, options(32, false)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(lines->has("WARN Error migrating motion file from old store"));
  EXPECT_EQ(lines->count("ERROR Migration failed with"), 50u);
  EXPECT_TRUE(lines->has("WARN Retrying migration +49"));
  EXPECT_TRUE(lines->has("ERROR Exceeded 50 errors"));
}

TEST_F(MigrateStoreTest, PassesRunBoundedTasksAndRetryAfterFailures) {
  // 250 hashes at concurrency 32: every one moved, never more than 32 saves at once, the
  // records cleared once at the end; progress lines from the 100-hash mark.
  for (std::uint32_t n = 0; n < 250; ++n) hash_with_files(n, false, {});
  CountingStore new_store(*new_files);
  ASSERT_TRUE(run(migrate_store(*old_files, new_store, repo, tmp, options(32))));
  EXPECT_EQ(new_store.counters().saves, 250);
  EXPECT_LE(new_store.counters().most_in_flight, 32);
  EXPECT_GT(new_store.counters().most_in_flight, 1);
  EXPECT_EQ(repo->calls("clear"), 1u);
  EXPECT_TRUE(lines->has("WARN 250 hashes will be migrated"));
  EXPECT_TRUE(lines->has("INFO Migrated 1% of hashes (3/250 total hashes)"));
  EXPECT_EQ(lines->count("INFO ETA: "), lines->count("INFO Migrated "));

  // Concurrency 0 is 1: one at a time, none lost, none twice.
  CountingStore one_at_a_time(*old_files);
  ASSERT_TRUE(run(migrate_store(*new_files, one_at_a_time, repo, tmp, options(0))));
  EXPECT_EQ(one_at_a_time.counters().saves, 250);
  EXPECT_EQ(one_at_a_time.counters().most_in_flight, 1);

  // A failing size: 50 passes, 49 retries, then the 50th error.
  repo->fail("size", RepoError());
  repo->reset_calls();
  auto failed = run(migrate_store(*old_files, *new_files, repo, tmp, options()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(repo->calls("size"), 50u);
  EXPECT_EQ(lines->count("ERROR Migration failed with"), 50u);
  EXPECT_EQ(lines->count("WARN Retrying migration +"), 49u);
  EXPECT_TRUE(lines->has("WARN Retrying migration +1"));
  EXPECT_TRUE(lines->has("ERROR Exceeded 50 errors"));
}

// Each run writes its percentages in order, each 100 x done / total of the hashes finished
// so far, ending at 100 %, as INFO lines with an ETA each.
TEST_F(MigrateStoreTest, ProgressLinesCountFinishedHashesUpToOneHundredPercent) {
  for (std::uint32_t total : {150u, 262u}) {
    SCOPED_TRACE(total);
    repo = MemRepo::make();
    old_files = run(store::FileStore::build(dir / ("old-" + std::to_string(total)), repo)).value();
    new_files = run(store::FileStore::build(dir / ("new-" + std::to_string(total)), repo)).value();
    for (std::uint32_t n = 0; n < total; ++n) hash_with_files(n, false, {});
    const std::size_t before = lines->all().size();
    ASSERT_TRUE(run(migrate_store(*old_files, *new_files, repo, tmp, options(8))));
    const auto all = lines->all();
    const std::regex migrated(R"(INFO Migrated (\d+)% of hashes \((\d+)/(\d+) total hashes\))");
    std::vector<std::uint64_t> percents;
    std::uint64_t last_done = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      std::smatch m;
      if (!std::regex_match(all[i], m, migrated)) continue;
      const std::uint64_t percent = std::stoull(m[1]), done = std::stoull(m[2]);
      EXPECT_EQ(std::stoull(m[3]), total) << all[i];
      EXPECT_EQ(percent, done * 100 / total) << all[i];
      EXPECT_GT(done, last_done) << all[i];
      EXPECT_LE(percent, 100u) << all[i];
      if (!percents.empty()) EXPECT_GT(percent, percents.back()) << all[i];
      percents.push_back(percent);
      last_done = done;
      ASSERT_LT(i + 1, all.size());
      EXPECT_EQ(all[i + 1].rfind("INFO ETA: ", 0), 0u) << all[i + 1];
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 1u);
    EXPECT_EQ(percents.back(), 100u);
    EXPECT_EQ(percents.size(), 100u);  // every percentage once: 150 and 262 both pass each
  }
  EXPECT_EQ(lines->count("WARN Migrated "), 0u);
}

TEST_F(MigrateStoreTest, FailedPassIsResumedFromItsRecords) {
  for (std::uint32_t n = 0; n < 40; ++n) hash_with_files(n, false, {});
  // The first pass fails on one hash's file; the retried pass continues from the records.
  CountingStore old_store(*old_files);
  CountingStore new_store(*new_files);
  old_store.counters().failing_id = run(repo->identifier(test_hash(20))).value().value();
  old_store.counters().failing_opens = 11;
  ASSERT_TRUE(run(migrate_store(old_store, new_store, repo, tmp, options(4))));
  // Only the files in flight when the pass failed are copied twice.
  EXPECT_GE(new_store.counters().saves, 40);
  EXPECT_LE(new_store.counters().saves, 40 + 3);
  EXPECT_TRUE(lines->has("ERROR Error migrating file, not retrying"));
  EXPECT_TRUE(lines->has("WARN Retrying migration +1"));
  EXPECT_TRUE(lines->has("WARN Continuing previous migration of 40 total hashes"));
  EXPECT_EQ(lines->count("WARN Caught up to previous migration's end. "), 1u);
  EXPECT_TRUE(lines->has("WARN Migration completed successfully"));
  for (std::uint32_t n = 0; n < 40; ++n) {
    auto id = run(repo->identifier(test_hash(n))).value().value();
    EXPECT_EQ(new_content(id), "original " + std::to_string(n));
  }
}

TEST_F(MigrateStoreTest, StoreChecksComeFirst) {
  fs::remove_all(dir / "old");
  auto failed = run(migrate_store(*old_files, *new_files, repo, tmp, options()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(lines->all(), (std::vector<std::string>{"WARN Running checks", "WARN Old store is not configured correctly"}));
  EXPECT_EQ(repo->calls("size"), 0u);

  // An empty repository: the count, success, no clear; leftover records stay.
  fs::create_directories(dir / "old");
  ASSERT_TRUE(run(repo->mark_migrated("a", "b")));
  repo->reset_calls();
  ASSERT_TRUE(run(migrate_store(*old_files, *new_files, repo, tmp, options())));
  EXPECT_TRUE(lines->has("WARN Continuing previous migration of 0 total hashes"));
  EXPECT_FALSE(lines->has("WARN Migration completed successfully"));
  EXPECT_EQ(repo->calls("clear"), 0u);
  EXPECT_TRUE(run(repo->is_continuing_migration()).value());
}

}  // namespace
}  // namespace vex::migrate_store
