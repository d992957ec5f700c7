// The glisk repository over the real engine: the shared contract, then what is its own
// (reopening, byte layouts seen through the operations, page boundaries, waits, the queue's
// claim rules under a moved clock, access-time cut-offs, export).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/json_read.h"
#include "repo/glisk/glisk_repo.h"
#include "repo/glisk/keys.h"
#include "repo/glisk/kv.h"
#include "sync/runtime.h"
#include "metrics/metrics.h"
#include "trace/trace.h"
#include "support/repo_contract.h"

namespace fs = std::filesystem;

namespace vex::testing {
namespace {

using repo::glisk::GliskRepo;

fs::path fresh_dir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path();
  fs::path dir = base / ("glisk-repo-" + Uuid::new_v4().to_string());
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<GliskRepo> open_at(const fs::path& dir) {
  auto r = GliskRepo::build(dir / "repo", 8 << 20, dir / "exports");
  if (!r) throw std::runtime_error("build failed: " + r.error().message());
  return std::move(*r);
}

// A repository in a fresh directory, removed with the last handle.
repo::ArcRepo fresh_repo() {
  fs::path dir = fresh_dir();
  auto repo = open_at(dir);
  GliskRepo* raw = repo.get();
  auto keep = std::make_shared<std::shared_ptr<GliskRepo>>(std::move(repo));
  return repo::ArcRepo(raw, [keep, dir](const repo::FullRepo*) mutable {
    keep->reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
}

INSTANTIATE_TEST_SUITE_P(Glisk, RepoContract,
                         ::testing::Values(RepoFactory{"glisk", fresh_repo, /*alias_access_needs_proxy=*/false,
                                                       /*checks_alias_hash_links=*/true}));

// The engine of a closed repository, to put in place entries the repository never writes
// (or wrote in an earlier form).
struct RawDb {
  explicit RawDb(const fs::path& dir) : db(repo::kv::KvDb::open(dir / "repo" / "v0.5.0", 8 << 20)) {
    if (!db.ok()) throw std::runtime_error(db.error().display);
  }
  void put(const char* tree, const std::string& k, const std::string& v) {
    auto t = db.value().open_tree(tree);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.value().insert(k, v).ok());
  }
  repo::kv::KvResult<repo::kv::KvDb> db;
};

class GliskRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir();
    repo_ = open_at(dir_);
  }
  void TearDown() override {
    repo_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void reopen() {
    repo_.reset();
    repo_ = open_at(dir_);
  }
  fs::path dir_;
  std::shared_ptr<GliskRepo> repo_;
};

TEST_F(GliskRepoTest, RecordsSurviveReopeningAndThePathSpellingsMeetInOneDatabase) {
  Hash h = test_hash(1);
  Alias a = Alias::generate(".png");
  DeleteToken t = DeleteToken::generate();
  ASSERT_TRUE(block_on(repo_->create_hash(h, "file/one")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(a, t, h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->set("k", Bytes::copy_from(""))).has_value());

  // A second open of a database in use fails on its lock, as the engine's error.
  auto locked = GliskRepo::build(dir_ / "repo/", 8 << 20, dir_ / "exports");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "Error in glisk");
  ASSERT_NE(locked.error().cause(), nullptr);
  EXPECT_EQ(locked.error().cause()->message(), "Error in database");

  repo_.reset();
  auto r = GliskRepo::build(dir_ / "repo/", 8 << 20, dir_ / "exports");  // trailing "/"
  ASSERT_TRUE(r) << r.error().message();
  repo_ = std::move(*r);
  EXPECT_TRUE(fs::exists(dir_ / "repo" / "v0.5.0"));
  EXPECT_EQ(block_on(repo_->identifier(h)).value(), "file/one");
  EXPECT_EQ(block_on(repo_->hash(a)).value(), h);
  EXPECT_EQ(block_on(repo_->delete_token(a)).value(), t);
  auto empty = block_on(repo_->get("k")).value();
  ASSERT_TRUE(empty.has_value());  // an empty value is a value
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(block_on(repo_->health_check()).has_value());
}

TEST_F(GliskRepoTest, HashPagesFollowTheirBoundsExactly) {
  Hash A = test_hash(1), B = test_hash(2), C = test_hash(3);
  DateTime ta = DateTime::from_unix(1000, 1), tb = DateTime::from_unix(1000, 2), tc = DateTime::from_unix(1001, 0);
  ASSERT_TRUE(block_on(repo_->create_hash_with_timestamp(A, "a", ta)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_hash_with_timestamp(B, "b", tb)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_hash_with_timestamp(C, "c", tc)).value().has_value());
  auto bound = [&](const Hash& h) { return block_on(repo_->bound(h)).value(); };
  struct Case {
    std::optional<OrderedHash> bound;
    std::size_t limit;
    std::vector<Hash> hashes;
    std::optional<Hash> prev, next;
  };
  const Case cases[] = {
      {std::nullopt, 2, {C, B}, std::nullopt, A},
      {bound(A), 2, {A}, C, std::nullopt},
      {bound(C), 2, {C, B}, std::nullopt, A},
      {bound(B), 0, {}, std::nullopt, B},
      {std::nullopt, 0, {}, std::nullopt, C},
      {std::nullopt, 10, {C, B, A}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HashPage p = block_on(repo_->hashes_ordered(c.bound, c.limit)).value();
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.hashes, c.hashes) << c.limit;
    EXPECT_EQ(p.prev, c.prev) << c.limit;
    EXPECT_EQ(p.next, c.next) << c.limit;
  }
  // A date equal to B's creation, to the nanosecond, starts the page at A.
  HashPage by_date = block_on(repo_->hash_page_by_date(tb, 1)).value();
  EXPECT_EQ(by_date.hashes, std::vector<Hash>{A});
  EXPECT_EQ(by_date.prev, C);
  EXPECT_FALSE(by_date.next.has_value());

  // A second record of A changes nothing; its bound keeps the first time.
  EXPECT_FALSE(block_on(repo_->create_hash_with_timestamp(A, "other", tc)).value().has_value());
  EXPECT_EQ(bound(A)->timestamp.nanosecond(), 1u);
  EXPECT_EQ(block_on(repo_->identifier(A)).value(), "a");
  // A removed bound still positions the page at its key.
  auto b = bound(B);
  ASSERT_TRUE(block_on(repo_->cleanup_hash(B)).has_value());
  EXPECT_EQ(block_on(repo_->hashes_ordered(b, 5)).value().hashes, std::vector<Hash>{A});
  EXPECT_EQ(block_on(repo_->size()).value(), 2u);
  // An identifier written for a hash that was never recorded is read, but records nothing.
  Hash D = test_hash(4);
  ASSERT_TRUE(block_on(repo_->update_identifier(D, "d")).has_value());
  EXPECT_EQ(block_on(repo_->identifier(D)).value(), "d");
  EXPECT_FALSE(bound(D).has_value());
  EXPECT_EQ(block_on(repo_->size()).value(), 2u);
}

TEST_F(GliskRepoTest, AliasesVariantsAndMarks) {
  Hash h = test_hash(9), other = test_hash(10);
  Alias a = Alias::from_existing("b-name.png"), b = Alias::from_existing("a-name.png");
  for (const Hash& recorded : {h, other})
    ASSERT_TRUE(block_on(repo_->create_hash(recorded, "file")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(a, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(b, DeleteToken::generate(), h)).value().has_value());
  EXPECT_EQ(block_on(repo_->aliases_for_hash(h)).value(), (std::vector<Alias>{b, a}));  // by alias bytes
  ASSERT_TRUE(block_on(repo_->cleanup_alias(a)).has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(a, DeleteToken::generate(), other)).value().has_value());
  EXPECT_EQ(block_on(repo_->hash(a)).value(), other);
  EXPECT_EQ(block_on(repo_->aliases_for_hash(h)).value(), std::vector<Alias>{b});
  ASSERT_TRUE(block_on(repo_->cleanup_alias(Alias::generate(".gif"))).has_value());

  // Variants list in byte order of their texts; an empty text is a variant too.
  for (const char* v : {"thumb.png", "blur.png", ""})
    ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, v, std::string("id-") + v)).value().has_value());
  EXPECT_FALSE(block_on(repo_->relate_variant_identifier(h, "blur.png", "id-blur.png")).value().has_value());
  using V = std::pair<std::string, std::string>;
  EXPECT_EQ(block_on(repo_->variants(h)).value(),
            (std::vector<V>{{"", "id-"}, {"blur.png", "id-blur.png"}, {"thumb.png", "id-thumb.png"}}));
  ASSERT_TRUE(block_on(repo_->remove_variant(h, "blur.png")).has_value());
  EXPECT_TRUE(block_on(repo_->relate_variant_identifier(h, "blur.png", "again")).value().has_value());
  EXPECT_EQ(block_on(repo_->variant_identifier(h, "blur.png")).value(), "again");

  // Marks are keyed by the new identifier.
  ASSERT_TRUE(block_on(repo_->mark_migrated("old", "new")).has_value());
  EXPECT_TRUE(block_on(repo_->is_migrated("new")).value());
  EXPECT_FALSE(block_on(repo_->is_migrated("old")).value());

  // Proxies: the newest relation of a URL wins; removing the old alias removes the URL.
  Alias p1 = Alias::generate(".png"), p2 = Alias::generate(".png");
  ASSERT_TRUE(block_on(repo_->relate_url("https://x.test/a", p1)).has_value());
  ASSERT_TRUE(block_on(repo_->relate_url("https://x.test/a", p2)).has_value());
  EXPECT_EQ(block_on(repo_->related("https://x.test/a")).value(), p2);
  ASSERT_TRUE(block_on(repo_->remove_relation(p1)).has_value());
  EXPECT_FALSE(block_on(repo_->related("https://x.test/a")).value().has_value());
}

TEST_F(GliskRepoTest, WaitersSeeTheOutcomeOrTheClaim) {
  UploadResult result(UploadResult::Success{Alias::from_existing("kept-name.webp"), DeleteToken::generate()});
  UploadId done = block_on(repo_->create_upload()).value();
  ASSERT_TRUE(block_on(repo_->complete_upload(done, result)).has_value());
  EXPECT_EQ(block_on(repo_->wait(done)).value(), result);  // already stored: no event needed

  EXPECT_TRUE(block_on(repo_->wait(UploadId::generate())).error().is_already_claimed());

  // Two waiters get the outcome; a claim ends a third wait with AlreadyClaimed.
  UploadId id = block_on(repo_->create_upload()).value();
  boost::asio::io_context ctx;
  std::vector<repo::RepoResult<UploadResult>> outcomes;
  auto waiter = [&]() -> boost::asio::awaitable<void> { outcomes.push_back(co_await repo_->wait(id)); };
  boost::asio::co_spawn(ctx, waiter(), boost::asio::detached);
  boost::asio::co_spawn(ctx, waiter(), boost::asio::detached);
  auto finisher = [&]() -> boost::asio::awaitable<void> {
    // Both waits have registered their watch once each has read "1".
    (void)co_await repo_->complete_upload(id, result);
  };
  ctx.run_for(std::chrono::milliseconds(200));
  boost::asio::co_spawn(ctx, finisher(), boost::asio::detached);
  ctx.restart();
  while (outcomes.size() < 2 && ctx.run_one_for(std::chrono::seconds(20))) {
  }
  ASSERT_EQ(outcomes.size(), 2u);
  for (auto& o : outcomes) EXPECT_EQ(o.value(), result);

  UploadId claimed = block_on(repo_->create_upload()).value();
  std::optional<repo::RepoResult<UploadResult>> third;
  auto waiting = [&]() -> boost::asio::awaitable<void> { third.emplace(co_await repo_->wait(claimed)); };
  boost::asio::io_context ctx2;
  boost::asio::co_spawn(ctx2, waiting(), boost::asio::detached);
  ctx2.run_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(block_on(repo_->claim(claimed)).has_value());
  ctx2.restart();
  while (!third && ctx2.run_one_for(std::chrono::seconds(20))) {
  }
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->error().is_already_claimed());

  // Complete after claim recreates the record.
  ASSERT_TRUE(block_on(repo_->complete_upload(claimed, result)).has_value());
  EXPECT_EQ(block_on(repo_->wait(claimed)).value(), result);
}

TEST_F(GliskRepoTest, StaleClaimsAreTakenOverAtThirtySecondsAndNotBefore) {
  std::int64_t now = 1'700'000'000;
  repo_->set_queue_clock([&now] { return DateTime::from_unix(now, 0); });
  const std::string q = "cleanup";
  // Ids order jobs by their creation millisecond: the second push waits for the next one.
  JobId first = block_on(repo_->push(q, {{"n", 1}})).value();
  const std::int64_t ms = DateTime::now_utc().unix_seconds() * 1000 + DateTime::now_utc().nanosecond() / 1'000'000;
  while (DateTime::now_utc().unix_seconds() * 1000 + DateTime::now_utc().nanosecond() / 1'000'000 <= ms) {
  }
  JobId second = block_on(repo_->push(q, {{"n", 2}})).value();
  Uuid w1 = Uuid::new_v4(), w2 = Uuid::new_v4(), w3 = Uuid::new_v4();
  EXPECT_EQ(block_on(repo_->pop(q, w1)).value().first, first);  // oldest first

  now += 29;  // w1's claim is alive: w2 gets the second job
  EXPECT_EQ(block_on(repo_->pop(q, w2)).value().first, second);
  now += 1;  // 30 s after w1's claim, 1 s after w2's
  auto taken = block_on(repo_->pop(q, w3)).value();
  EXPECT_EQ(taken.first, first);
  EXPECT_EQ(taken.second, (repo::JobPayload{{"n", 1}}));

  // A heartbeat takes the claim whatever it held; after completion it writes nothing.
  ASSERT_TRUE(block_on(repo_->heartbeat(q, w1, first)).has_value());
  ASSERT_TRUE(block_on(repo_->complete_job(q, w1, first)).has_value());
  ASSERT_TRUE(block_on(repo_->heartbeat(q, w1, first)).has_value());
  ASSERT_TRUE(block_on(repo_->complete_job(q, w1, first)).has_value());
}

// A worker that found only jobs claimed by others (a process killed while it ran them, whose
// claims go stale with no push) takes the job over once its claim is stale, while it waits.
TEST_F(GliskRepoTest, AWaitingWorkerTakesOverAClaimThatGoesStale) {
  std::atomic<std::int64_t> now = 1'700'000'000;
  repo_->set_queue_clock([&now] { return DateTime::from_unix(now.load(), 0); });
  const std::string q = "process";
  JobId job = block_on(repo_->push(q, {{"n", 1}})).value();
  EXPECT_EQ(block_on(repo_->pop(q, Uuid::new_v4())).value().first, job);  // its holder then dies
  now += 29;  // the waiting worker passes again when the claim may be stale: in a second
  std::optional<JobId> taken;
  std::atomic<bool> done = false;
  std::thread waiting([&] {
    taken = block_on(repo_->pop(q, Uuid::new_v4())).value().first;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(done.load());  // the claim is alive
  now += 1;
  waiting.join();  // within about a second, with no push
  EXPECT_EQ(taken, job);
}

TEST_F(GliskRepoTest, EveryJobHasExactlyOneWinnerAmongConcurrentWorkers) {
  const std::string q = "process";
  constexpr int kJobs = 48, kThreads = 8;
  std::set<JobId> pushed;
  for (int i = 0; i < kJobs; ++i) pushed.insert(block_on(repo_->push(q, {{"i", i}})).value());
  std::vector<std::vector<JobId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Uuid w = Uuid::new_v4();
      for (int i = 0; i < kJobs / kThreads; ++i) got[t].push_back(block_on(repo_->pop(q, w)).value().first);
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<JobId> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(std::set<JobId>(all.begin(), all.end()), pushed);
  EXPECT_EQ(all.size(), pushed.size());
}

TEST_F(GliskRepoTest, AccessListingsCutOffToTheNanosecondAndOldestFirst) {
  Alias a1 = Alias::generate(".png"), a2 = Alias::generate(".png"), old = Alias::generate(".png");
  DateTime t1 = DateTime::from_unix(2000, 10), t2 = DateTime::from_unix(2000, 20);
  ASSERT_TRUE(block_on(repo_->set_accessed_alias(a2, t2)).has_value());
  ASSERT_TRUE(block_on(repo_->set_accessed_alias(a1, t1)).has_value());
  ASSERT_TRUE(block_on(repo_->set_accessed_alias(old, DateTime::from_unix(-10, 0))).has_value());
  EXPECT_EQ(collect(block_on(repo_->older_aliases(t1)).value()), std::vector<Alias>{});
  EXPECT_EQ(collect(block_on(repo_->older_aliases(DateTime::from_unix(2000, 11))).value()), std::vector<Alias>{a1});
  EXPECT_EQ(collect(block_on(repo_->older_aliases(DateTime::from_unix(2000, 21))).value()),
            (std::vector<Alias>{a1, a2}));
  auto at = block_on(repo_->alias_accessed_at(a1)).value();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->nanosecond(), 10u);
  // A later access moves the alias; the earlier time no longer lists it.
  ASSERT_TRUE(block_on(repo_->set_accessed_alias(a1, DateTime::from_unix(3000, 0))).has_value());
  EXPECT_EQ(collect(block_on(repo_->older_aliases(DateTime::from_unix(2000, 21))).value()), std::vector<Alias>{a2});
  // Before 1970: listed only after every later entry, under a cut-off before 1970.
  EXPECT_EQ(collect(block_on(repo_->older_aliases(DateTime::from_unix(-5, 0))).value()),
            (std::vector<Alias>{a2, a1, old}));
  ASSERT_TRUE(block_on(repo_->remove_alias_access(a2)).has_value());
  EXPECT_FALSE(block_on(repo_->alias_accessed_at(a2)).value().has_value());

  Hash h = test_hash(2);
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "", t1)).has_value());
  using V = std::pair<Hash, std::string>;
  EXPECT_EQ(collect(block_on(repo_->older_variants(t2)).value()), std::vector<V>{V(h, "")});
  ASSERT_TRUE(block_on(repo_->remove_variant_access(h, "")).has_value());
  EXPECT_EQ(collect(block_on(repo_->older_variants(t2)).value()), std::vector<V>{});
}

// The lookups of a request are answered from memory on the calling thread, and the
// access-time write is recorded there: with a blocking pool that refuses every job, they
// still succeed.
TEST_F(GliskRepoTest, ARequestsLookupsAndAccessNeedNoBlockingPool) {
  Hash h = test_hash(5);
  Alias a = Alias::generate(".png");
  ASSERT_TRUE(block_on(repo_->create_hash(h, "file/five")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(a, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "thumbnail/8.png", "variant/five")).value().has_value());
  rt::BlockingPool refusing(1);
  refusing.shutdown();
  rt::ScopedBlockingPool no_pool(refusing);
  EXPECT_EQ(block_on(repo_->hash(a)).value(), h);
  EXPECT_EQ(block_on(repo_->identifier(h)).value(), "file/five");
  EXPECT_EQ(block_on(repo_->variant_identifier(h, "thumbnail/8.png")).value(), "variant/five");
  EXPECT_FALSE(block_on(repo_->variant_identifier(h, "thumbnail/9.png")).value().has_value());
  EXPECT_FALSE(block_on(repo_->details("file/five")).value().has_value());
  EXPECT_FALSE(block_on(repo_->motion_identifier(h)).value().has_value());
  DateTime now = DateTime::from_unix(5000, 0);
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "thumbnail/8.png", now)).has_value());
  EXPECT_EQ(block_on(repo_->variant_accessed_at(h, "thumbnail/8.png")).value(), now);
}

// Variant access times are recorded in memory and written behind the request: reads and
// listings see the latest one at once, a removal is not undone by a later write of an
// earlier time, and closing the repository writes what is still recorded.
TEST_F(GliskRepoTest, VariantAccessTimesWrittenBehindTheRequestAreSeenAtOnceAndKept) {
  using V = std::pair<Hash, std::string>;
  Hash kept = test_hash(3), removed = test_hash(4);
  DateTime t1 = DateTime::from_unix(1000, 0), t2 = DateTime::from_unix(2000, 0), t3 = DateTime::from_unix(3000, 0);
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(kept, "thumbnail/8.png", t1)).has_value());
  EXPECT_EQ(block_on(repo_->variant_accessed_at(kept, "thumbnail/8.png")).value(), t1);
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(kept, "thumbnail/8.png", t3)).has_value());
  EXPECT_EQ(block_on(repo_->variant_accessed_at(kept, "thumbnail/8.png")).value(), t3);
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(removed, "", t1)).has_value());
  // Only the latest time of a variant is listed.
  EXPECT_EQ(collect(block_on(repo_->older_variants(t2)).value()), std::vector<V>{V(removed, "")});
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(removed, "", t3)).has_value());
  ASSERT_TRUE(block_on(repo_->remove_variant_access(removed, "")).has_value());
  EXPECT_FALSE(block_on(repo_->variant_accessed_at(removed, "")).value().has_value());

  reopen();
  EXPECT_EQ(block_on(repo_->variant_accessed_at(kept, "thumbnail/8.png")).value(), t3);
  EXPECT_FALSE(block_on(repo_->variant_accessed_at(removed, "")).value().has_value());
  EXPECT_EQ(collect(block_on(repo_->older_variants(DateTime::from_unix(4000, 0))).value()),
            std::vector<V>{V(kept, "thumbnail/8.png")});
}

TEST_F(GliskRepoTest, ExportCopiesEveryRecordIntoADatabaseThatOpens) {
  Hash h = test_hash(6);
  Alias a = Alias::generate(".jpg");
  // A UUID whose raw bytes are text ("AAAAAAAAAAAAAAAA"): its mark is copied with it.
  const Alias printable = Alias::from_existing("41414141-4141-4141-4141-414141414141.jpg");
  ASSERT_TRUE(block_on(repo_->create_hash(h, "stored/file")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(a, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(printable, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->export_db()).has_value());
  std::vector<fs::path> exports;
  for (const auto& e : fs::directory_iterator(dir_ / "exports")) exports.push_back(e.path());
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_TRUE(fs::exists(exports[0] / "v0.5.0"));
  ASSERT_TRUE(block_on(repo_->export_db()).has_value());  // a second export, a second directory
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "exports"), fs::directory_iterator()), 2);

  auto copy = GliskRepo::build(exports[0], 8 << 20, dir_ / "exports");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(block_on((*copy)->identifier(h)).value(), "stored/file");
  EXPECT_EQ(block_on((*copy)->hash(a)).value(), h);
  const std::vector<Alias> listed = block_on((*copy)->aliases_for_hash(h)).value();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), printable), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), a), 1);
  EXPECT_EQ(block_on((*copy)->size()).value(), 1u);
}

// A UUID alias or token whose 16 raw bytes are text, written now, reads back as its UUID on
// every path that reads stored aliases; a name with those same bytes stays a name; and
// values stored before the UUID mark, put in place through the engine, read as they did.
TEST_F(GliskRepoTest, AliasesAndTokensReadBackAsWrittenWhateverTheirBytes) {
  struct Case {
    std::string alias, token;
    bool uuid;
  };
  const Case cases[] = {
      {"41414141-4141-4141-4141-414141414141.png", "41414141-4141-4141-4141-414141414141", true},
      {"53772c19-2409-40ce-847c-50361340594f.png", "484f34e5-97a5-4ff3-8287-8d273d5c032e", true},
      {"AAAAAAAAAAAAAAAA.png", "AAAAAAAAAAAAAAAA", false},
  };
  const DateTime seen = DateTime::from_unix(2000, 0);
  std::uint32_t n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    const Hash h = test_hash(n++);
    const Alias a = Alias::from_existing(c.alias);
    ASSERT_EQ(a.id().is_uuid(), c.uuid);
    ASSERT_TRUE(block_on(repo_->create_hash(h, "file-" + c.alias)).value().has_value());
    ASSERT_TRUE(block_on(repo_->create_alias(a, DeleteToken::from_existing(c.token), h)).value().has_value());
    ASSERT_TRUE(block_on(repo_->set_accessed_alias(a, seen)).has_value());
    ASSERT_TRUE(block_on(repo_->relate_url("https://x.test/" + c.token, a)).has_value());
    reopen();
    EXPECT_EQ(block_on(repo_->aliases_for_hash(h)).value(), std::vector<Alias>{a});
    auto token = block_on(repo_->delete_token(a)).value();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->to_string(), c.token);  // equal tokens compare bytes, so compare texts
    EXPECT_EQ(token->id().is_uuid(), c.uuid);
    EXPECT_EQ(block_on(repo_->related("https://x.test/" + c.token)).value(), a);
    EXPECT_EQ(collect(block_on(repo_->older_aliases(DateTime::from_unix(2001, 0))).value()), std::vector<Alias>{a});
    ASSERT_TRUE(block_on(repo_->remove_alias_access(a)).has_value());
    // The hash's only alias, removed with it, does not keep it named.
    auto cleaned = block_on(repo_->cleanup_unnamed_hash(a, h, "file-" + c.alias)).value();
    EXPECT_FALSE(cleaned.named);
    EXPECT_EQ(cleaned.removed, std::vector<std::string>{"file-" + c.alias});
    EXPECT_FALSE(block_on(repo_->hash(a)).value());
  }

  // Stored before the mark: 16 raw bytes and the extension, keyed as today.
  const Hash h = test_hash(40);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "stored")).value().has_value());
  const Alias soak = Alias::from_existing("53772c19-2409-40ce-847c-50361340594f.png");
  const Alias named = Alias::from_existing("AAAAAAAAAAAAAAAA.png");
  repo_.reset();
  {
    RawDb raw(dir_);
    auto put = [&raw](const char* tree, const std::string& k, const std::string& v) { raw.put(tree, k, v); };
    for (const Alias& a : {soak, named}) {
      const std::string k = repo::glisk::alias_bytes(a);
      put("vexilo-aliases-tree", k, k);
      put("vexilo-alias-hashes-tree", k, repo::glisk::hash_bytes(h));
      put("vexilo-hash-aliases-tree", repo::glisk::hash_bytes(h) + k, k);
      put("vexilo-alias-delete-tokens-tree", k, k.substr(0, 16));
    }
  }
  repo_ = open_at(dir_);
  EXPECT_EQ(block_on(repo_->aliases_for_hash(h)).value(), (std::vector<Alias>{named, soak}));  // by alias bytes
  EXPECT_EQ(block_on(repo_->delete_token(soak)).value()->to_string(), "53772c19-2409-40ce-847c-50361340594f");
  EXPECT_EQ(block_on(repo_->delete_token(named)).value()->to_string(), "AAAAAAAAAAAAAAAA");
  // Its printable UUID spelling finds the name, as before.
  EXPECT_EQ(block_on(repo_->hash(Alias::from_existing("41414141-4141-4141-4141-414141414141.png"))).value(), h);
  ASSERT_TRUE(block_on(repo_->cleanup_alias(soak)).has_value());
  auto cleaned = block_on(repo_->cleanup_unnamed_hash(named, h, "stored")).value();
  EXPECT_FALSE(cleaned.named);
  EXPECT_EQ(cleaned.removed, std::vector<std::string>{"stored"});
}

// Entries the repository never writes, put in place through the engine while it is closed:
// readers skip or report them, and a state the repository cannot reach fails the blocking
// work, reported by operation as "Operation panicked" or "Panic in blocking operation".
TEST_F(GliskRepoTest, DamagedEntriesAreSkippedOrReportedNeverFatal) {
  Hash h = test_hash(8);
  const std::string hb = repo::glisk::hash_bytes(h);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "good")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "ok.png", "v-ok")).value().has_value());
  UploadId upload = block_on(repo_->create_upload()).value();
  repo_.reset();
  {
    RawDb raw(dir_);
    auto put = [&raw](const char* tree, const std::string& k, const std::string& v) { raw.put(tree, k, v); };
    put("vexilo-hash-variant-identifiers-tree", hb, "v-short");               // no variant text
    put("vexilo-hash-variant-identifiers-tree", hb + "/bad\xff", "v-bad");     // variant not UTF-8
    put("vexilo-hash-variant-identifiers-tree", hb + "/no-id", "\xff");       // identifier not UTF-8
    put("vexilo-hash-identifiers-tree", repo::glisk::hash_bytes(test_hash(20)), "\xfe");
    put("vexilo-identifier-details-tree", "trailing", R"({"width":1} x)");
    put("vexilo-uploads-tree", repo::glisk::uuid_bytes(upload.id), "not json");
    put("vexilo-hashes-inverse-tree", std::string(54, '\x01'), hb);            // not an ordered-hash key
    put("vexilo-inverse-variant-access-tree", std::string(16, '\0') + "a", "1234567");  // 7 bytes
    put("vexilo-inverse-variant-access-tree", std::string(16, '\0') + "b", repo::glisk::variant_access_key(h, "v"));
    put("vexilo-alias-access-tree", repo::glisk::alias_bytes(Alias::from_existing("short.png")), "tiny");
    put("vexilo-job-state-tree", "cleanupX", "pend");                            // key without a 16-byte id
    const Uuid job = Uuid::new_v4();
    put("vexilo-job-state-tree", repo::glisk::job_key("process", job), "pend");
    put("vexilo-queue-tree", repo::glisk::job_key("process", job), "{not json");
    // A claim time far past any representable instant (its stale-claim sum would overflow).
    const Uuid damaged = Uuid::new_v4();
    put("vexilo-job-state-tree", repo::glisk::job_key("damaged", damaged),
        std::string("\x7f") + std::string(7, '\xff') + repo::glisk::uuid_bytes(Uuid::new_v4()));
    put("vexilo-queue-tree", repo::glisk::job_key("damaged", damaged), "{}");
  }
  repo_ = open_at(dir_);

  using V = std::pair<std::string, std::string>;
  EXPECT_EQ(block_on(repo_->variants(h)).value(), std::vector<V>{V("ok.png", "v-ok")});
  auto bad_text = block_on(repo_->identifier(test_hash(20)));
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().cause()->message(), "Invalid string data in db");
  EXPECT_EQ(bad_text.error().error_code(), "glisk-error");
  auto details = block_on(repo_->details("trailing"));
  ASSERT_FALSE(details.has_value());
  EXPECT_EQ(details.error().error_code(), "extract-details");
  auto waited = block_on(repo_->wait(upload));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().cause()->message(), "Invalid upload result json");
  EXPECT_EQ(block_on(repo_->hashes_ordered(std::nullopt, 5)).value().hashes, std::vector<Hash>{h});

  // The listing goes on after an entry that does not decode.
  auto listed = block_on([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto stream = (co_await repo_->older_variants(DateTime::from_unix(10, 0))).value();
    std::vector<std::string> out;
    while (auto item = co_await stream->next()) {
      out.push_back(item->has_value() ? (*item)->second : root_cause(item->error()).message());
    }
    co_return out;
  }());
  EXPECT_EQ(listed, (std::vector<std::string>{"Bytes too short to be VariantAccessKey", "v"}));

  // An access time shorter than its timestamp: the read's work fails ("Operation panicked").
  auto at = block_on(repo_->alias_accessed_at(Alias::from_existing("short.png")));
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error().message(), "Error in glisk");
  EXPECT_EQ(at.error().error_code(), "panic");
  // A claimed job key without its 16 id bytes: the pass fails ("Panic in blocking operation").
  auto popped = block_on(repo_->pop("cleanup", Uuid::new_v4()));
  ASSERT_FALSE(popped.has_value());
  EXPECT_EQ(popped.error().message(), "Panic in blocking operation");
  EXPECT_EQ(popped.error().error_code(), "panic");
  // A job that is not JSON fails its pop and stays claimed.
  auto bad_job = block_on(repo_->pop("process", Uuid::new_v4()));
  ASSERT_FALSE(bad_job.has_value());
  EXPECT_EQ(bad_job.error().error_code(), "extract-job");
  // The cause is what the JSON reader said, not a generic text.
  EXPECT_EQ(bad_job.error().cause()->message(), "Invalid job json");
  EXPECT_EQ(root_cause(bad_job.error()).message(), json_read::parse("{not json").error().message());
  // A damaged claim time fails the pass as other damaged entries do; the job is not handed out.
  auto damaged_claim = block_on(repo_->pop("damaged", Uuid::new_v4()));
  ASSERT_FALSE(damaged_claim.has_value());
  EXPECT_EQ(damaged_claim.error().message(), "Panic in blocking operation");
  EXPECT_EQ(damaged_claim.error().error_code(), "panic");
}

TEST_F(GliskRepoTest, WaitsPushesAndPopsAreCountedByOutcome) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::set_recorder(registry);
  JobId id = block_on(repo_->push("cleanup", {{"n", 1}})).value();
  EXPECT_EQ(block_on(repo_->pop("cleanup", Uuid::new_v4())).value().first, id);
  UploadId upload = block_on(repo_->create_upload()).value();
  ASSERT_TRUE(block_on(repo_->complete_upload(upload, UploadResult(UploadResult::Failure{"no", OwnedErrorCode{"x"}}))));
  EXPECT_TRUE(block_on(repo_->wait(upload)).has_value());
  EXPECT_FALSE(block_on(repo_->wait(UploadId::generate())).has_value());
  metrics::set_recorder(nullptr);

  std::map<std::string, std::uint64_t> counts;
  for (const metrics::Sample& m : registry->snapshot()) {
    std::string key = m.name;
    for (const auto& l : m.labels) key += " " + l.key + "=" + l.value;
    counts[key] = m.kind == metrics::Kind::Counter ? m.counter : m.count;
  }
  EXPECT_EQ(counts["vexilo.queue.push completed=true queue=cleanup"], 1u);
  EXPECT_EQ(counts["vexilo.queue.pop completed=true queue=cleanup"], 1u);
  EXPECT_EQ(counts["vexilo.queue.pop.duration completed=true queue=cleanup"], 1u);
  EXPECT_EQ(counts["vexilo.upload.wait completed=true"], 1u);
  EXPECT_EQ(counts["vexilo.upload.wait completed=false"], 1u);
  EXPECT_EQ(counts["vexilo.upload.wait.duration completed=false"], 1u);
}

// An upload adding its alias while a failed one removes the same hash: whichever lands first,
// the other is refused, so no alias ever names a removed hash and no named hash is removed.
TEST_F(GliskRepoTest, AliasAddedWhileTheHashIsRemovedNeverOutlivesIt) {
  constexpr int kRounds = 1000;
  int aliased = 0;
  for (int i = 0; i < kRounds; ++i) {
    Hash h = test_hash(1000 + i);
    Alias a = Alias::generate(".png");
    ASSERT_TRUE(block_on(repo_->create_hash(h, "file/raced")).value().has_value());
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::optional<repo::RepoResult<repo::Created<repo::AliasAlreadyExists>>> made;
    std::optional<repo::RepoResult<void>> removed;
    std::thread adder([&] {
      together();
      made.emplace(block_on(repo_->create_alias(a, DeleteToken::generate(), h)));
    });
    std::thread remover([&] {
      together();
      removed.emplace(block_on(repo_->cleanup_hash(h)));
    });
    adder.join();
    remover.join();
    SCOPED_TRACE("round " + std::to_string(i));
    const bool alias_made = made->has_value() && (*made)->has_value();
    ASSERT_NE(alias_made, removed->has_value()) << "exactly one of the two lands";
    EXPECT_EQ(block_on(repo_->identifier(h)).value().has_value(), alias_made);
    EXPECT_EQ(block_on(repo_->aliases_for_hash(h)).value().size(), alias_made ? 1u : 0u);
    aliased += alias_made ? 1 : 0;
  }
  RecordProperty("aliased_rounds", aliased);
}

TEST_F(GliskRepoTest, VariantAddedWhileTheHashIsRemovedNeverOutlivesIt) {
  constexpr int kRounds = 1000;
  for (int i = 0; i < kRounds; ++i) {
    Hash h = test_hash(3000 + i);
    ASSERT_TRUE(block_on(repo_->create_hash(h, "file/raced")).value().has_value());
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread adder([&] {
      together();
      (void)block_on(repo_->relate_variant_identifier(h, "small.webp", "variant/raced"));
    });
    std::thread remover([&] {
      together();
      ASSERT_TRUE(block_on(repo_->cleanup_hash(h)).has_value());
    });
    adder.join();
    remover.join();
    SCOPED_TRACE("round " + std::to_string(i));
    ASSERT_FALSE(block_on(repo_->identifier(h)).value().has_value());
    ASSERT_TRUE(block_on(repo_->variants(h)).value().empty()) << "a variant outlived its hash";
  }
}

// Every closed span of the repository, with its fields as text.
class RepoSpans final : public trace::Layer {
 public:
  bool enabled(const trace::Callsite& cs) const override {
    return std::string_view(cs.target) == repo::glisk::kTarget;
  }
  void on_close(const trace::SpanData& s) override {
    std::lock_guard lock(mu);
    std::string fields;
    for (auto& [k, v] : s.fields()) fields += k + "=" + trace::render(v) + ";";
    closed.emplace_back(s.callsite().name, std::move(fields));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> closed;
};

TEST_F(GliskRepoTest, DeleteTokensNeverReachASpan) {
  Hash h = test_hash(40);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "file/token")).value().has_value());
  auto spans = std::make_shared<RepoSpans>();
  trace::add_layer(spans);
  DeleteToken token = DeleteToken::from_existing("secret-token-text");
  ASSERT_TRUE(block_on(repo_->create_alias(Alias::generate(".png"), token, h)).value().has_value());
  repo::JobPayload job = {{"Alias", {{"alias", "a.png"}, {"token", "secret-token-text"}}}};
  ASSERT_TRUE(block_on(repo_->push("cleanup", std::move(job))).has_value());
  // A span closes on the blocking thread that ran the step, which may hand over the result
  // before it lets go of the span: wait (bounded) for both to close.
  auto both_closed = [&] {
    std::lock_guard lock(spans->mu);
    bool alias = false, push = false;
    for (const auto& [name, fields] : spans->closed) {
      alias = alias || name == "create_alias";
      push = push || name == "push";
    }
    return alias && push;
  };
  for (int i = 0; i < 1000 && !both_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  trace::remove_layer(spans.get());

  std::lock_guard lock(spans->mu);
  std::set<std::string> names;
  for (const auto& [name, fields] : spans->closed) {
    names.insert(name);
    EXPECT_EQ(fields.find("secret-token-text"), std::string::npos) << name << ": " << fields;
  }
  EXPECT_TRUE(names.count("create_alias") && names.count("push"));
}

TEST_F(GliskRepoTest, AnExportPathThatCannotBeWrittenFailsAndLeavesTheRepositoryAsItWas) {
  fs::path other = fresh_dir();
  std::ofstream(other / "a-file") << "x";
  auto blocked = GliskRepo::build(other / "repo", 8 << 20, other / "a-file" / "exports");
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(block_on((*blocked)->set("k", Bytes::copy_from("v"))).has_value());
  auto r = block_on((*blocked)->export_db());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code(), "glisk-error");
  EXPECT_EQ(block_on((*blocked)->get("k")).value()->view(), "v");
  blocked->reset();
  std::error_code ec;
  fs::remove_all(other, ec);
}

TEST(GliskRepoJobs, PayloadTokensAreRedactedForLogs) {
  repo::JobPayload job = {{"Alias", {{"alias", "a.png"}, {"token", "secret"}}}, {"list", {{{"token", "x"}}}}};
  repo::JobPayload shown = repo::glisk::redact_tokens(job);
  EXPECT_EQ(shown["Alias"]["token"], "[redacted]");
  EXPECT_EQ(shown["Alias"]["alias"], "a.png");
  EXPECT_EQ(shown["list"][0]["token"], "[redacted]");
  EXPECT_EQ(shown.dump().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vex::testing
