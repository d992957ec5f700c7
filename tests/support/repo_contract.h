// The contract of FullRepo as a value-parameterised test suite. A test file instantiates
// it with a factory that makes a fresh, empty repository:
//
//   INSTANTIATE_TEST_SUITE_P(Mem, RepoContract, ::testing::Values(RepoFactory{
//       "mem", [] { return vex::repo::ArcRepo(vex::testing::MemRepo::make()); }}));
//
// so the in-memory double and the real repositories answer to the same tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "repo/repo.h"
#include "support/block_on.h"
#include "support/repo_fixtures.h"

namespace vex::testing {

// The parameter of the suite: SetUp calls make for each test, and the two flags pick between
// behaviours the repositories are allowed to differ in. Both flags default to false, so a factory
// that gives just a name and a function skips the link tests and expects an alias without a URL to
// have an access time.
struct RepoFactory {
  std::string name;
  std::function<repo::ArcRepo()> make;
  // Where the repositories are specified to differ:
  // PostgreSQL keeps an alias's access time on its proxy row, so an alias that no URL
  // names has none.
  bool alias_access_needs_proxy = false;
  // The in-memory double keeps no link between an alias and its hash's record; the real
  // repositories refuse an alias of an unrecorded hash and the removal of a named hash.
  bool checks_alias_hash_links = false;
};

// A plain overload beside RepoFactory, found by argument-dependent lookup in an unqualified call
// and preferred there to GoogleTest's template. Without it a factory would be printed by the
// generic printer, which has no readable form for the std::function inside.
inline std::string PrintToString(const RepoFactory& f) { return f.name; }

// Tests reach the repository through repo_ alone and run each coroutine to its end with block_on,
// so the steps of a test happen strictly one after another unless it spawns a second coroutine
// itself.
class RepoContract : public ::testing::TestWithParam<RepoFactory> {
 protected:
  // GoogleTest builds a new fixture object for each test, so make runs once per test. It must
  // return an empty repository: several tests expect exact sizes, and the same small hash numbers
  // come back in different tests.
  void SetUp() override { repo_ = GetParam().make(); }
  repo::ArcRepo repo_;
};

// Creating calls answer in two layers. The outer one fails when the repository refuses or breaks;
// the inner one is empty of a value when the name is already taken. Hence value().has_value() for
// a success, and a check of both layers for a conflict.
TEST_P(RepoContract, TakenAliasIsAlreadyExistsAndLeavesTheAliasUnchanged) {
  Hash first = test_hash(1), second = test_hash(2);
  Alias alias = Alias::generate(".png");
  DeleteToken token = DeleteToken::generate();
  ASSERT_TRUE(block_on(repo_->create_hash(first, "id-1")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_hash(second, "id-2")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(alias, token, first)).value().has_value());

  // The second attempt differs in both token and hash, so a repository that overwrote any part of
  // the alias would show it in the look-ups that follow.
  auto again = block_on(repo_->create_alias(alias, DeleteToken::generate(), second));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());  // already exists
  EXPECT_EQ(block_on(repo_->hash(alias)).value(), first);
  EXPECT_EQ(block_on(repo_->delete_token(alias)).value(), token);
  // The list by hash is checked from both sides: the first hash still lists the alias, and the
  // second has not gained it from the refused attempt.
  EXPECT_EQ(block_on(repo_->aliases_for_hash(first)).value(), std::vector<Alias>{alias});
  EXPECT_TRUE(block_on(repo_->aliases_for_hash(second)).value().empty());

  ASSERT_TRUE(block_on(repo_->cleanup_alias(alias)).has_value());
  // One clean-up has to take away the alias's hash and its delete token together; a token left
  // behind would outlive the name it belongs to.
  EXPECT_FALSE(block_on(repo_->hash(alias)).value().has_value());
  EXPECT_FALSE(block_on(repo_->delete_token(alias)).value().has_value());
}

TEST_P(RepoContract, HashRecordsAndVariants) {
  Hash h = test_hash(3);
  EXPECT_EQ(block_on(repo_->size()).value(), 0u);
  EXPECT_FALSE(block_on(repo_->identifier(h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_hash(h, "orig")).value().has_value());
  // The refused creation must not touch the record: the next look-up still gives "orig", and the
  // size counts one hash, not two attempts.
  EXPECT_FALSE(block_on(repo_->create_hash(h, "other")).value().has_value());  // already exists
  EXPECT_EQ(block_on(repo_->identifier(h)).value(), "orig");
  EXPECT_EQ(block_on(repo_->size()).value(), 1u);

  // Unlike create_hash, this replaces the identifier of an existing record, and the repository's
  // size is unaffected by it.
  ASSERT_TRUE(block_on(repo_->update_identifier(h, "moved")).has_value());
  EXPECT_EQ(block_on(repo_->identifier(h)).value(), "moved");

  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "thumbnail/64.webp", "v1")).value().has_value());
  // A variant that is already related keeps its first identifier. The caller learns of the
  // conflict from the inner result, and the look-up below still gives "v1" and not "v2".
  EXPECT_FALSE(block_on(repo_->relate_variant_identifier(h, "thumbnail/64.webp", "v2")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "blur/2.png", "v3")).value().has_value());
  EXPECT_EQ(block_on(repo_->variant_identifier(h, "thumbnail/64.webp")).value(), "v1");
  EXPECT_FALSE(block_on(repo_->variant_identifier(h, "crop/1x1.png")).value().has_value());
  auto variants = block_on(repo_->variants(h)).value();
  // The contract sets no order for variants, so the list is sorted before the comparison; pairs
  // compare by variant text first, which puts "blur/2.png" before "thumbnail/64.webp".
  std::sort(variants.begin(), variants.end());
  EXPECT_EQ(variants, (std::vector<std::pair<std::string, std::string>>{
                          {"blur/2.png", "v3"}, {"thumbnail/64.webp", "v1"}}));
  ASSERT_TRUE(block_on(repo_->remove_variant(h, "blur/2.png")).has_value());
  EXPECT_FALSE(block_on(repo_->variant_identifier(h, "blur/2.png")).value().has_value());

  EXPECT_FALSE(block_on(repo_->motion_identifier(h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_motion_identifier(h, "motion")).has_value());
  EXPECT_EQ(block_on(repo_->motion_identifier(h)).value(), "motion");

  // At this point the hash still has its thumbnail variant and its motion file. Removing the hash
  // has to take the variant rows along, or a later record of the same hash would inherit them.
  ASSERT_TRUE(block_on(repo_->cleanup_hash(h)).has_value());
  EXPECT_FALSE(block_on(repo_->identifier(h)).value().has_value());
  EXPECT_FALSE(block_on(repo_->variant_identifier(h, "thumbnail/64.webp")).value().has_value());
  EXPECT_TRUE(block_on(repo_->variants(h)).value().empty());
  EXPECT_EQ(block_on(repo_->size()).value(), 0u);
}

// What variant_record read must be what the separate look-ups give, at every stage of a
// variant's life; a part it did not read is left to them.
TEST_P(RepoContract, AVariantRecordAgreesWithTheSeparateLookUps) {
  Hash h = test_hash(4);
  Alias alias = Alias::generate(".png");
  Details d = Details::from_parts(InternalFormat(ImageFormat::Png), 41, 41, std::nullopt);
  // Compares one combined read with the separate look-ups at the current stage. A failed ASSERT
  // returns from this lambda and not from the test, so later stages still run; the trace names the
  // stage that failed.
  auto agrees = [&](const Alias& a, const std::string& variant, const char* stage) {
    SCOPED_TRACE(stage);
    auto record = block_on(repo_->variant_record(a, variant));
    ASSERT_TRUE(record.has_value()) << record.error().log_form();
    EXPECT_EQ(record->hash, block_on(repo_->hash(a)).value());
    // Without a hash there is nothing a variant could belong to, so the record must be empty
    // throughout, and the hash is not dereferenced further down.
    if (!record->hash) {
      EXPECT_FALSE(record->identifier.has_value());
      EXPECT_FALSE(record->details.has_value());
      return;
    }
    // A repository may leave the variant unread and say so through variant_read. An empty
    // identifier then means "ask again", while with variant_read set it means that there is no
    // such variant.
    if (record->variant_read) {
      EXPECT_EQ(record->identifier, block_on(repo_->variant_identifier(*record->hash, variant)).value());
    } else {
      // An identifier given while variant_read is false would contradict itself, since a caller
      // could not tell whether to trust it.
      EXPECT_FALSE(record->identifier.has_value());
    }
    // Missing details are accepted at every stage, because they may simply not have been read.
    // Details that are present need an identifier to belong to and must equal what is stored under
    // it.
    if (record->details) {
      ASSERT_TRUE(record->identifier.has_value());
      EXPECT_EQ(record->details, block_on(repo_->details(*record->identifier)).value());
    }
  };
  // The stages build on each other: no alias, then a hash and alias, then a variant, then its
  // details, and at last the variant removed. Each call sees the state left by the calls before
  // it.
  agrees(alias, "thumbnail/41.png", "no alias");
  ASSERT_TRUE(block_on(repo_->create_hash(h, "orig")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(alias, DeleteToken::generate(), h)).value().has_value());
  agrees(alias, "thumbnail/41.png", "no variant");
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "thumbnail/41.png", "v41")).value().has_value());
  agrees(alias, "thumbnail/41.png", "no details");
  // Variant 41 exists by now but 42 does not, so this catches a read that returns some variant of
  // the hash instead of the one asked for.
  agrees(alias, "thumbnail/42.png", "another variant");
  ASSERT_TRUE(block_on(repo_->relate_details("v41", d)).has_value());
  agrees(alias, "thumbnail/41.png", "details");
  ASSERT_TRUE(block_on(repo_->remove_variant(h, "thumbnail/41.png")).has_value());
  agrees(alias, "thumbnail/41.png", "variant removed");
}

TEST_P(RepoContract, HashesOrderedPagesNewestFirstWithPrevAndNext) {
  // h0 oldest ... h4 newest.
  std::vector<Hash> h;
  for (int i = 0; i < 5; ++i) {
    h.push_back(test_hash(10 + i));
    // Explicit timestamps, 1000 to 1004 seconds, fix the order. Hashes created in a quick loop
    // with the current time could share a timestamp and leave the order to chance.
    ASSERT_TRUE(block_on(repo_->create_hash_with_timestamp(h[i], "id-" + std::to_string(i),
                                                          at_seconds(1000 + i)))
                    .value()
                    .has_value());
  }
  // With no bound the page starts at the newest hash. Two of the five fit, h[4] and h[3], and next
  // is the first hash that did not fit, h[2], which is where the following page starts.
  HashPage first = block_on(repo_->hashes_ordered(std::nullopt, 2)).value();
  EXPECT_EQ(first.limit, 2u);
  EXPECT_EQ(first.hashes, (std::vector<Hash>{h[4], h[3]}));
  EXPECT_EQ(first.next, h[2]);
  EXPECT_FALSE(first.prev.has_value());

  // A bound is a hash together with its place in the order. Passing it to hashes_ordered starts
  // the page at that hash itself, so next from one page can be turned into the bound of the
  // following one without skipping or repeating a hash.
  auto b = block_on(repo_->bound(h[2])).value();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->hash, h[2]);
  HashPage middle = block_on(repo_->hashes_ordered(b, 2)).value();
  EXPECT_EQ(middle.hashes, (std::vector<Hash>{h[2], h[1]}));
  EXPECT_EQ(middle.next, h[0]);
  // Going back lands a full page earlier: from h[2] with limit 2 the newer hashes are h[3] and
  // h[4], so prev is h[4], the start of the first page.
  EXPECT_EQ(middle.prev, h[4]);

  // Only h[0] is left from this bound, so the page is shorter than its limit and has no next. Two
  // steps newer than h[0] is h[2], the start of the middle page.
  HashPage last = block_on(repo_->hashes_ordered(block_on(repo_->bound(h[0])).value(), 2)).value();
  EXPECT_EQ(last.hashes, (std::vector<Hash>{h[0]}));
  EXPECT_FALSE(last.next.has_value());
  EXPECT_EQ(last.prev, h[2]);

  // The newest hash created before the date starts the page.
  HashPage by_date = block_on(repo_->hash_page_by_date(at_seconds(1003), 2)).value();
  // The comparison with the date is strict. h[3] was created at exactly 1003 and is left out, so
  // the page starts at h[2], created at 1002.
  EXPECT_EQ(by_date.hashes, (std::vector<Hash>{h[2], h[1]}));
  // The bound of a hash that was not recorded is an empty success, not an error.
  EXPECT_FALSE(block_on(repo_->bound(test_hash(99))).value().has_value());
}

// Three hashes A, B, C created in that order: the pages from each position.
TEST_P(RepoContract, HashPagesOfThreeHashesAtEveryBound) {
  Hash A = test_hash(21), B = test_hash(22), C = test_hash(23);
  ASSERT_TRUE(block_on(repo_->create_hash_with_timestamp(A, "a", at_seconds(2000))).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_hash_with_timestamp(B, "b", at_seconds(2001))).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_hash_with_timestamp(C, "c", at_seconds(2002))).value().has_value());
  auto bound = [&](const Hash& h) { return block_on(repo_->bound(h)).value(); };
  // One position and limit with the page expected there; an empty bound means the start of the
  // list, at the newest hash.
  struct Case {
    std::optional<OrderedHash> bound;
    std::size_t limit;
    std::vector<Hash> hashes;
    std::optional<Hash> prev, next;
  };
  // Newest first, the order is C, B, A. From A a limit of 2 leaves one hash, and prev is C, two
  // places newer. A bound at C gives the same page as no bound. With limit 0 the page is empty and
  // next is C, the first hash that did not fit.
  const Case cases[] = {
      {std::nullopt, 2, {C, B}, std::nullopt, A},
      {bound(A), 2, {A}, C, std::nullopt},
      {bound(C), 2, {C, B}, std::nullopt, A},
      {std::nullopt, 0, {}, std::nullopt, C},
  };
  for (const Case& c : cases) {
    HashPage p = block_on(repo_->hashes_ordered(c.bound, c.limit)).value();
    EXPECT_EQ(p.hashes, c.hashes) << "limit " << c.limit;
    EXPECT_EQ(p.prev, c.prev) << "limit " << c.limit;
    EXPECT_EQ(p.next, c.next) << "limit " << c.limit;
  }
  // A date equal to B's creation starts the page at A. (Where `prev` then points, and with
  // limit 0 at a bound, is where the repositories are specified to differ.)
  HashPage by_date = block_on(repo_->hash_page_by_date(at_seconds(2001), 1)).value();
  // B was created at exactly 2001 and is excluded, so the single place on the page goes to A,
  // created at 2000.
  EXPECT_EQ(by_date.hashes, std::vector<Hash>{A});
}

TEST_P(RepoContract, AnAliasCreatedAgainAfterItsCleanupPointsAtItsNewHash) {
  Hash first = test_hash(31), second = test_hash(32);
  ASSERT_TRUE(block_on(repo_->create_hash(first, "one")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_hash(second, "two")).value().has_value());
  // A fixed name, as a client can bring one of its own, stands for an alias that may well be
  // created again after its removal.
  Alias alias = Alias::from_existing("kept-name.png");
  ASSERT_TRUE(block_on(repo_->create_alias(alias, DeleteToken::generate(), first)).value().has_value());
  ASSERT_TRUE(block_on(repo_->cleanup_alias(alias)).has_value());
  ASSERT_TRUE(block_on(repo_->cleanup_alias(alias)).has_value());  // a second clean-up is no error
  DeleteToken token = DeleteToken::generate();
  ASSERT_TRUE(block_on(repo_->create_alias(alias, token, second)).value().has_value());
  EXPECT_EQ(block_on(repo_->hash(alias)).value(), second);
  EXPECT_EQ(block_on(repo_->delete_token(alias)).value(), token);
  // A clean-up that forgot the list kept by hash would leave the alias under the first hash here,
  // even though the alias itself now points at the second.
  EXPECT_TRUE(block_on(repo_->aliases_for_hash(first)).value().empty());
  EXPECT_EQ(block_on(repo_->aliases_for_hash(second)).value(), std::vector<Alias>{alias});
  // This goes from the alias to its hash and on to that hash's identifier, so "two" shows that the
  // whole path follows the new hash.
  EXPECT_EQ(block_on(repo_->identifier_from_alias(alias)).value(), "two");
}

TEST_P(RepoContract, UploadWaitClaimAndComplete) {
  UploadId id = block_on(repo_->create_upload()).value();
  UploadResult result(UploadResult::Success{Alias::generate(".gif"), DeleteToken::generate()});

  // The waiter starts first and wakes when the outcome is stored.
  auto waited = block_on([&]() -> boost::asio::awaitable<repo::RepoResult<UploadResult>> {
    // The completing coroutine is spawned on the waiter's own executor, so one block_on call
    // drives both of them.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          // The short delay gives the wait below time to begin, so that the completion has to wake
          // a waiter and is not simply found already stored.
          boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
          co_await t.async_wait(boost::asio::use_awaitable);
          (void)co_await repo_->complete_upload(id, result);
        },
        boost::asio::detached);
    co_return co_await repo_->wait(id);
  }());
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, result);

  // Claiming uses the outcome up. A later wait must fail at once as already claimed, because a
  // wait that treated the upload as pending would hang the test.
  ASSERT_TRUE(block_on(repo_->claim(id)).has_value());
  auto gone = block_on(repo_->wait(id));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is_already_claimed());
  // Claiming an upload that was never created succeeds, so a caller need not check that the id
  // exists first.
  EXPECT_TRUE(block_on(repo_->claim(UploadId::generate())).has_value());
}

TEST_P(RepoContract, QueueHandsEachJobToOneWorker) {
  repo::WorkerId w1 = Uuid::new_v4(), w2 = Uuid::new_v4();
  JobId a = block_on(repo_->push(repo::kCleanupQueue, {{"job", "a"}})).value();
  JobId b = block_on(repo_->push(repo::kCleanupQueue, {{"job", "b"}})).value();
  auto first = block_on(repo_->pop(repo::kCleanupQueue, w1)).value();
  auto second = block_on(repo_->pop(repo::kCleanupQueue, w2)).value();
  EXPECT_NE(first.first, second.first);
  // The two jobs are compared as a set: both must be handed out, once each, but which worker gets
  // which is left open.
  EXPECT_EQ((std::set<JobId>{first.first, second.first}), (std::set<JobId>{a, b}));
  // Heartbeat and completion name the queue, the worker and the job together, and here they come
  // from the worker that popped the job.
  ASSERT_TRUE(block_on(repo_->heartbeat(repo::kCleanupQueue, w1, first.first)).has_value());
  ASSERT_TRUE(block_on(repo_->complete_job(repo::kCleanupQueue, w1, first.first)).has_value());

  // pop waits until a job is pushed; other queues do not count.
  auto popped = block_on([&]() -> boost::asio::awaitable<repo::RepoResult<std::pair<JobId, repo::JobPayload>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          // (Payloads are built outside co_await: g++ 12 rejects braced lists inside it.)
          repo::JobPayload elsewhere = {{"job", "elsewhere"}}, wanted = {{"job", "c"}};
          (void)co_await repo_->push(repo::kCleanupQueue, std::move(elsewhere));
          // For these 20 ms there is a job in the cleanup queue and none in the process queue. A
          // pop that was woken by any push, or that ignored the queue's name, would return the
          // wrong payload.
          boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
          co_await t.async_wait(boost::asio::use_awaitable);
          (void)co_await repo_->push(repo::kProcessQueue, std::move(wanted));
        },
        boost::asio::detached);
    co_return co_await repo_->pop(repo::kProcessQueue, w1);
  }());
  ASSERT_TRUE(popped.has_value());
  // The payload tells the jobs apart: "c" was pushed to the awaited queue, "elsewhere" to the
  // other one.
  EXPECT_EQ(popped->second, (repo::JobPayload{{"job", "c"}}));
}

TEST_P(RepoContract, SettingsDetailsAndMigrationRecords) {
  EXPECT_FALSE(block_on(repo_->get(repo::kLastPathKey)).value().has_value());
  ASSERT_TRUE(block_on(repo_->set(repo::kLastPathKey, Bytes::copy_from("a"))).has_value());
  // Setting a key again replaces its value without any conflict, unlike the creation of hashes,
  // aliases and variants.
  ASSERT_TRUE(block_on(repo_->set(repo::kLastPathKey, Bytes::copy_from("b"))).has_value());
  EXPECT_EQ(block_on(repo_->get(repo::kLastPathKey)).value()->view(), "b");
  ASSERT_TRUE(block_on(repo_->remove(repo::kLastPathKey)).has_value());
  // Removing a setting that is already gone counts as success, so a removal can be repeated.
  ASSERT_TRUE(block_on(repo_->remove(repo::kLastPathKey)).has_value());
  EXPECT_FALSE(block_on(repo_->get(repo::kLastPathKey)).value().has_value());

  Details d = Details::from_parts(InternalFormat(ImageFormat::Png), 10, 20, std::nullopt);
  EXPECT_FALSE(block_on(repo_->details("f")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_details("f", d)).has_value());
  EXPECT_EQ(block_on(repo_->details("f")).value(), d);
  ASSERT_TRUE(block_on(repo_->cleanup_details("f")).has_value());
  EXPECT_FALSE(block_on(repo_->details("f")).value().has_value());

  EXPECT_FALSE(block_on(repo_->is_continuing_migration()).value());
  ASSERT_TRUE(block_on(repo_->mark_migrated("old", "new")).has_value());
  // A single mark is enough for the migration to count as under way, which is how an interrupted
  // run can be told from one that has not started.
  EXPECT_TRUE(block_on(repo_->is_continuing_migration()).value());
  // Asked about the identifier a record holds now: after the move, the new one.
  EXPECT_TRUE(block_on(repo_->is_migrated("new")).value());
  // The old identifier must not count as moved, since a record that still holds it has yet to be
  // changed to the new one.
  EXPECT_FALSE(block_on(repo_->is_migrated("old")).value());
  // Copied again (a run killed after the mark and before the record named the copy): the
  // record now names the second copy, which counts as moved.
  ASSERT_TRUE(block_on(repo_->mark_migrated("old", "newer")).has_value());
  EXPECT_TRUE(block_on(repo_->is_migrated("newer")).value());
  ASSERT_TRUE(block_on(repo_->clear()).has_value());
  // Clearing ends the migration as a whole: no run is under way any more, and identifiers marked
  // during it are forgotten.
  EXPECT_FALSE(block_on(repo_->is_continuing_migration()).value());
  EXPECT_FALSE(block_on(repo_->is_migrated("new")).value());
}

TEST_P(RepoContract, AccessTimesAndProxies) {
  Hash h = test_hash(4);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "id")).value().has_value());
  Alias old_alias = Alias::generate(".png"), new_alias = Alias::generate(".png");
  ASSERT_TRUE(block_on(repo_->create_alias(old_alias, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(new_alias, DeleteToken::generate(), h)).value().has_value());
  const std::string url = "https://example.com/cat.png";
  EXPECT_FALSE(block_on(repo_->related(url)).value().has_value());
  // Both aliases get a URL before their access times are set, so the checks hold for repositories
  // with and without alias_access_needs_proxy.
  ASSERT_TRUE(block_on(repo_->relate_url(url, old_alias)).has_value());
  ASSERT_TRUE(block_on(repo_->relate_url("https://example.com/dog.png", new_alias)).has_value());
  ASSERT_TRUE(block_on(repo_->set_accessed_alias(old_alias, at_seconds(100))).has_value());
  ASSERT_TRUE(block_on(repo_->set_accessed_alias(new_alias, at_seconds(300))).has_value());
  EXPECT_EQ(block_on(repo_->alias_accessed_at(old_alias)).value(), at_seconds(100));
  // The times 100 and 300 lie on either side of the limit 200, so just the first alias is older.
  // collect gathers the returned sequence into a vector for the comparison.
  EXPECT_EQ(collect(block_on(repo_->older_aliases(at_seconds(200))).value()),
            std::vector<Alias>{old_alias});

  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "a.png", "va")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "b.png", "vb")).value().has_value());
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "a.png", at_seconds(100))).has_value());
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "b.png", at_seconds(300))).has_value());
  EXPECT_EQ(block_on(repo_->variant_accessed_at(h, "b.png")).value(), at_seconds(300));
  using V = std::pair<Hash, std::string>;
  // The same limit applied to variants: "a.png" at 100 is older than 200 and "b.png" at 300 is
  // not. An older variant is returned as its hash and variant text together.
  EXPECT_EQ(collect(block_on(repo_->older_variants(at_seconds(200))).value()),
            std::vector<V>{V(h, "a.png")});

  EXPECT_EQ(block_on(repo_->related(url)).value(), old_alias);
  // The relation is removed by alias, not by URL, and the URL must then lead nowhere.
  ASSERT_TRUE(block_on(repo_->remove_relation(old_alias)).has_value());
  EXPECT_FALSE(block_on(repo_->related(url)).value().has_value());

  EXPECT_TRUE(block_on(repo_->health_check()).has_value());
}

TEST_P(RepoContract, AliasAccessWithoutProxy) {
  Hash h = test_hash(5);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "id")).value().has_value());
  Alias alias = Alias::generate(".png");
  ASSERT_TRUE(block_on(repo_->create_alias(alias, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->set_accessed_alias(alias, at_seconds(100))).has_value());
  auto at = block_on(repo_->alias_accessed_at(alias)).value();
  auto older = collect(block_on(repo_->older_aliases(at_seconds(200))).value());
  // Setting the access time succeeded in either case. Where the time lives on the proxy row there
  // was no row to write, so the time reads as empty and the alias is not listed as old either.
  if (GetParam().alias_access_needs_proxy) {
    EXPECT_FALSE(at.has_value());
    EXPECT_TRUE(older.empty());
  } else {
    EXPECT_EQ(at, at_seconds(100));
    EXPECT_EQ(older, std::vector<Alias>{alias});
  }
}

// The text below the engine's own ("Error in glisk", "Error in postgres").
inline std::string database_failure(const RepoError& e) {
  // An error without a cause gives an empty string, so a comparison with the expected text fails
  // with a message and no null cause is dereferenced.
  return e.cause() ? e.cause()->message() : std::string();
}

TEST_P(RepoContract, NoAliasNamesAHashWithoutRecord) {
  if (!GetParam().checks_alias_hash_links) GTEST_SKIP() << "the double keeps no links";
  // An alias of a hash never recorded, or recorded and removed, is refused and leaves nothing.
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed hash" : "unrecorded hash");
    // Both rounds share one repository, so each needs its own hash; the record made at the end of
    // the first round would otherwise spoil the second.
    Hash h = test_hash(removed ? 21 : 20);
    if (removed) {
      ASSERT_TRUE(block_on(repo_->create_hash(h, "gone")).value().has_value());
      ASSERT_TRUE(block_on(repo_->cleanup_hash(h)).has_value());
    }
    Alias alias = Alias::generate(".png");
    auto made = block_on(repo_->create_alias(alias, DeleteToken::generate(), h));
    // The refusal comes in the outer layer, as a failure. An inner "already exists" would wrongly
    // tell the caller to try another name.
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(database_failure(made.error()), "Error in database");
    EXPECT_FALSE(block_on(repo_->hash(alias)).value().has_value());
    EXPECT_FALSE(block_on(repo_->delete_token(alias)).value().has_value());
    EXPECT_TRUE(block_on(repo_->aliases_for_hash(h)).value().empty());

    // The hash is now recorded and the very same alias is tried again. Its success shows that the
    // refused attempt did not leave the name reserved.
    ASSERT_TRUE(block_on(repo_->create_hash(h, removed ? "back-2" : "back-1")).value().has_value());
    EXPECT_TRUE(block_on(repo_->create_alias(alias, DeleteToken::generate(), h)).value().has_value());
    EXPECT_EQ(block_on(repo_->hash(alias)).value(), h);
  }
  // A taken alias stays "already exists" whatever its hash.
  Alias taken = block_on(repo_->aliases_for_hash(test_hash(20))).value().at(0);
  // Hash 22 has no record, so this attempt breaks both rules at once. The taken name has to win,
  // because callers handle "already exists" differently from a database failure.
  auto again = block_on(repo_->create_alias(taken, DeleteToken::generate(), test_hash(22)));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST_P(RepoContract, NoVariantOrMotionFileNamesAHashWithoutRecord) {
  if (!GetParam().checks_alias_hash_links) GTEST_SKIP() << "the double keeps no links";
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed hash" : "unrecorded hash");
    Hash h = test_hash(removed ? 25 : 24);
    if (removed) {
      ASSERT_TRUE(block_on(repo_->create_hash(h, "gone")).value().has_value());
      ASSERT_TRUE(block_on(repo_->cleanup_hash(h)).has_value());
    }
    // A variant is held to the same rule as an alias: without a record of its hash it is refused
    // as a database failure and leaves no row.
    auto made = block_on(repo_->relate_variant_identifier(h, "thumbnail.png", "variant/orphan"));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(database_failure(made.error()), "Error in database");
    EXPECT_FALSE(block_on(repo_->variant_identifier(h, "thumbnail.png")).value().has_value());
    EXPECT_TRUE(block_on(repo_->variants(h)).value().empty());
    // Nor does a motion file: its relation writes nothing.
    ASSERT_TRUE(block_on(repo_->relate_motion_identifier(h, "motion/orphan")).has_value());
    // The relation above reported success, so a caller cannot learn from its result that nothing
    // was stored; the look-up shows it.
    EXPECT_FALSE(block_on(repo_->motion_identifier(h)).value().has_value());

    ASSERT_TRUE(block_on(repo_->create_hash(h, removed ? "variant-back-2" : "variant-back-1")).value().has_value());
    // The same variant text works once the hash is recorded, and the identifier read back is the
    // new one, not "variant/orphan" from the refused attempt.
    EXPECT_TRUE(block_on(repo_->relate_variant_identifier(h, "thumbnail.png", "variant/kept")).value().has_value());
    EXPECT_EQ(block_on(repo_->variant_identifier(h, "thumbnail.png")).value(), "variant/kept");
    // A second relation of the same variant stays "already exists".
    auto again = block_on(repo_->relate_variant_identifier(h, "thumbnail.png", "variant/other"));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

TEST_P(RepoContract, CleanupHashRemovesNothingWhileAnAliasNamesTheHash) {
  if (!GetParam().checks_alias_hash_links) GTEST_SKIP() << "the double keeps no links";
  Hash h = test_hash(23);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "orig")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "thumb.png", "variant")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_motion_identifier(h, "motion")).has_value());
  Alias a = Alias::generate(".png"), b = Alias::generate(".png");
  ASSERT_TRUE(block_on(repo_->create_alias(a, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(b, DeleteToken::generate(), h)).value().has_value());
  // Two rounds: in the first both aliases name the hash, in the second just b does. Each round
  // ends by removing its alias, so the last alias alone must protect the hash as well as two do.
  for (const Alias& left : {a, b}) {
    auto removed = block_on(repo_->cleanup_hash(h));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(database_failure(removed.error()), "Error in database");
    // The refusal is all or nothing. The original, the variant and the motion file are read back,
    // since a removal that stopped halfway could have dropped some of them before it met the
    // alias.
    EXPECT_EQ(block_on(repo_->identifier(h)).value(), "orig");
    EXPECT_EQ(block_on(repo_->variant_identifier(h, "thumb.png")).value(), "variant");
    EXPECT_EQ(block_on(repo_->motion_identifier(h)).value(), "motion");
    EXPECT_EQ(block_on(repo_->size()).value(), 1u);
    EXPECT_EQ(block_on(repo_->hash(left)).value(), h);
    ASSERT_TRUE(block_on(repo_->cleanup_alias(left)).has_value());
  }
  // With both aliases gone the same call succeeds and takes the variant with it.
  ASSERT_TRUE(block_on(repo_->cleanup_hash(h)).has_value());
  EXPECT_FALSE(block_on(repo_->identifier(h)).value().has_value());
  EXPECT_FALSE(block_on(repo_->variant_identifier(h, "thumb.png")).value().has_value());
  EXPECT_EQ(block_on(repo_->size()).value(), 0u);
}

// The removal of a hash nothing names, step after step on one hash: an alias left keeps it,
// a record that names another file is another upload's and stays, and the files returned are
// those of the records removed, a variant related late among them.
TEST_P(RepoContract, CleanupUnnamedHashRemovesOnlyWhatNothingNames) {
  Hash h = test_hash(26);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "orig")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "a.png", "variant-a")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_motion_identifier(h, "motion")).has_value());
  Alias a = Alias::generate(".png"), b = Alias::generate(".png");
  ASSERT_TRUE(block_on(repo_->create_alias(a, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(b, DeleteToken::generate(), h)).value().has_value());
  // One call of cleanup_unnamed_hash: the alias to drop with it, if any, and the identifier the
  // caller believes the record holds, then the expected answer, and whether the hash's records are
  // still there afterwards.
  struct Step {
    const char* name;
    std::optional<Alias> alias;
    const char* identifier;
    bool named;
    std::vector<std::string> removed;
    bool kept;
  };
  // The order matters. Step one drops a while b still names the hash. Step two drops b, but the
  // record holds "orig" and not "other", so it stays. Step three matches and removes everything.
  // Step four finds no record and still succeeds, with no files to report.
  const std::vector<Step> steps = {
      {"another alias names it", a, "orig", true, {}, true},
      {"the record names another file", b, "other", false, {}, true},
      {"nothing names it", std::nullopt, "orig", false, {"variant-a", "variant-b", "orig", "motion"}, false},
      {"gone already", std::nullopt, "orig", false, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // This holds for the third step alone. Its variant is related just before the call, so the
    // returned files must come from the rows removed at that moment and not from a list read
    // earlier.
    if (!step.kept && !step.removed.empty()) {
      ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "b.png", "variant-b")).value().has_value());
    }
    auto done = block_on(repo_->cleanup_unnamed_hash(step.alias, h, step.identifier));
    ASSERT_TRUE(done.has_value()) << done.error().log_form();
    EXPECT_EQ(done->named, step.named);
    std::vector<std::string> removed = done->removed, expected = step.removed;
    // The order of the returned files is left open, so both lists are sorted before they are
    // compared.
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    if (step.alias) {
      // The alias given to the call is gone even in the steps that keep the hash; dropping the
      // alias does not depend on the removal of the hash.
      EXPECT_FALSE(block_on(repo_->hash(*step.alias)).value().has_value());
    }
    // The original, the variants and the motion file stay together or go together, so one flag
    // describes all three.
    EXPECT_EQ(block_on(repo_->identifier(h)).value().has_value(), step.kept);
    EXPECT_EQ(block_on(repo_->variants(h)).value().empty(), !step.kept);
    EXPECT_EQ(block_on(repo_->motion_identifier(h)).value().has_value(), step.kept);
  }
  EXPECT_TRUE(block_on(repo_->aliases_for_hash(h)).value().empty());
  EXPECT_EQ(block_on(repo_->size()).value(), 0u);
}

// The identifier job's look: a file is named while a hash's record names it as its original
// or motion file, or a variant's record names it, and no longer once the records are gone.
TEST_P(RepoContract, AFileIsNamedWhileAHashVariantOrMotionRecordNamesIt) {
  Hash h = test_hash(27);
  // Asks by file identifier alone, without a hash, so the repository has to search its records in
  // the opposite direction from the other look-ups.
  auto named = [&](const char* id) { return block_on(repo_->identifier_named(id)).value(); };
  EXPECT_FALSE(named("orig"));
  ASSERT_TRUE(block_on(repo_->create_hash(h, "orig")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "a.png", "variant-a")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_motion_identifier(h, "motion")).has_value());
  for (const char* id : {"orig", "variant-a", "motion"}) EXPECT_TRUE(named(id)) << id;
  EXPECT_FALSE(named("other"));
  // Removing the variant frees its file alone; the original and the motion file stay named until
  // the hash's own record goes.
  ASSERT_TRUE(block_on(repo_->remove_variant(h, "a.png")).has_value());
  EXPECT_FALSE(named("variant-a"));
  ASSERT_TRUE(block_on(repo_->cleanup_hash(h)).has_value());
  for (const char* id : {"orig", "motion"}) EXPECT_FALSE(named(id)) << id;
}

}  // namespace vex::testing
