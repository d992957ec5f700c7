// A transaction whose commit fails or throws at any step leaves nothing of itself behind,
// in memory and after a reopen; one that is reported done is there whole. Each case fails
// every file call its commit makes in turn (ENOSPC, or a thrown std::bad_alloc).
#include <new>
#include <thread>

#include "log/cache_log.h"
#include "support/allocation_limit.h"
#include "support/file_hook.h"
#include "tree/tree_fixture.h"

using namespace glisk;
using namespace glisk::testing;

namespace {
std::size_t refuse_from = 0;  // the allocation limit the commit below runs under
}

namespace {

constexpr std::uint64_t kSegment = 64 << 10;
const std::string kBlob(40000, 'B');  // above the blob threshold of a 64 KiB segment
const std::string kPage(2000, 'p');   // twelve of these make a leaf that is written as a blob

struct TestDb {
  TempDir dir;
  std::optional<Db> db;
  Config config() const {
    Config c;
    c.path(dir.path()).segment_size(kSegment).cache_capacity(64 << 20).flush_every_ms(std::nullopt);
    return c;
  }
  void open() {
    db.reset();
    auto r = Db::open(config());
    ASSERT_TRUE(r) << r.error().display();
    db.emplace(std::move(*r));
  }
  Tree tree(const char* name) { return *db->open_tree(name); }
};

std::size_t fragments(const Tree& t, const std::string& key) {
  Guard g = pin();
  auto v = t.record()->view_for_key(BytesView(key).span(), g);
  return v ? v->page()->cache_infos.size() : 0;
}

// A tree of one leaf that is written as a blob and holds more than nine fragments, so that
// the next write to it is a replace instead of a link.
void big_leaf(Tree& t) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(t.insert("r" + std::to_string(10 + i), kPage));
  for (int i = 0; fragments(t, "r10") <= 9; ++i) {
    ASSERT_LT(i, 50);
    ASSERT_TRUE(t.insert("r10", "small" + std::to_string(i)));
  }
}

// The commit's writes: tree, key, value.
struct Write {
  const char* tree;
  std::string key, value;
};

struct Case {
  const char* step;
  std::vector<Write> writes;
  bool queue_cleaning = false;  // a page of tree "c" waits to be moved out of its segment
  bool serialisation = false;   // the allocation of the blob-sized item throws
};

void prepare(TestDb& d, const Case& c) {
  d.open();
  Tree a = d.tree("a"), b = d.tree("b"), cc = d.tree("c");
  ASSERT_TRUE(b.insert("k1", "old1"));
  ASSERT_TRUE(b.insert("blob", kBlob + "old"));
  ASSERT_NO_FATAL_FAILURE(big_leaf(a));
  ASSERT_NO_FATAL_FAILURE(big_leaf(cc));
  if (c.queue_cleaning) {
    Guard g = pin();
    auto v = cc.record()->view_for_key(BytesView("r10").span(), g);
    ASSERT_TRUE(v);
    LogOffset lid = v->page()->cache_infos.front().pointer.lid();
    auto& queue = *dynamic_cast<CacheLog&>(cc.record()->pc().log()).log().iobufs().to_clean();
    while (queue.segments() > 0) queue.pop();
    queue.add(lid / kSegment * kSegment, {v->pid});
  }
  ASSERT_TRUE(d.db->flush());
}

using Seen = std::map<std::string, std::string>;
Seen look(TestDb& d, const Case& c) {
  Seen s;
  for (const auto& w : c.writes) s[std::string(w.tree) + "/" + w.key] = str(*d.tree(w.tree).get(w.key));
  return s;
}
Seen after_commit(Seen s, const Case& c) {
  for (const auto& w : c.writes) s[std::string(w.tree) + "/" + w.key] = w.value;
  return s;
}

// Runs the commit; true when it was reported done.
bool commit(TestDb& d, const Case& c, FailingCalls& hook, const FailingCalls::Match& match, int nth,
            FailingCalls::Mode mode) {
  Tree a = d.tree("a"), b = d.tree("b");
  std::vector<Write> writes = c.writes;
  hook.arm(match, nth, mode);
  bool done = false;
  try {
    auto r = transaction(
        [&](TransactionalTree& tb, TransactionalTree& ta) -> TxResult<void> {
          for (const auto& w : writes) GLISK_TRY((*w.tree == 'a' ? ta : tb).insert(w.key, w.value));
          limit_allocations(refuse_from);
          return {};
        },
        b, a);  // b's writes are applied first
    limit_allocations(0);
    done = r.is_ok();
  } catch (const std::bad_alloc&) {
    limit_allocations(0);
  }
  hook.disarm();
  return done;
}

TEST(CommitFailure, ATransactionIsWholeOrAbsentWhateverStepOfItsCommitFails) {
  const Case cases[] = {
      // Every write to tree a's leaf is a replace written as a blob; b's are links.
      {"link", {{"b", "k0", "new0"}, {"b", "k1", "new1"}, {"b", "k2", kBlob}}},
      {"replace", {{"b", "k1", "new1"}, {"a", "r12", "replaced"}}},
      {"cleaning", {{"b", "k1", "new1"}, {"a", "r12", "replaced"}}, true},
      {"blob write", {{"b", "blob", kBlob + "new"}, {"b", "k1", "new1"}, {"a", "r13", "x"}}},
      {"serialisation", {{"b", "a0", "new"}, {"b", "big", kBlob}, {"a", "r11", "new"}}, false, true},
  };
  for (const Case& c : cases) {
#ifdef GLISK_TEST_NO_ALLOCATION_LIMIT
    if (c.serialisation) continue;
#endif
    for (auto mode : {FailingCalls::Mode::Error, FailingCalls::Mode::Throw}) {
      const bool throws = mode == FailingCalls::Mode::Throw;
      SCOPED_TRACE(std::string(c.step) + (throws ? " / exception" : " / error"));
      if (c.serialisation && !throws) continue;  // serialising has no error to report
      int failed = 0, done_despite_failure = 0, calls = 1;
      // Run 0 fails nothing and counts the commit's calls; run n fails the nth.
      for (int nth = 0; nth <= calls; ++nth) {
        SCOPED_TRACE("failing file call " + std::to_string(nth));
        TestDb d;
        ASSERT_NO_FATAL_FAILURE(prepare(d, c));
        FailingCalls hook;
        ScopedHook installed(&hook);
        std::string dir = std::filesystem::absolute(d.dir.path()).string();
        // The commit's own calls: those of the IO threads writing buffers are not its steps.
        FailingCalls::Match match = [dir, me = std::this_thread::get_id()](const disk::CallInfo& i) {
          return std::this_thread::get_id() == me && under(i.path, dir);
        };
        Seen before = look(d, c);
        refuse_from = c.serialisation && nth > 0 ? kBlob.size() : 0;
        bool done = commit(d, c, hook, match, c.serialisation ? 0 : nth, mode);
        if (nth == 0) {
          EXPECT_TRUE(done);
          calls = c.serialisation ? 1 : hook.seen();
        }
        failed += !done;
        done_despite_failure += done && hook.hit();
        Seen want = done ? after_commit(before, c) : before;
        EXPECT_EQ(look(d, c), want) << (done ? "reported done but not all there" : "failed but left writes");
        ASSERT_NO_FATAL_FAILURE(d.open());
        EXPECT_EQ(look(d, c), want) << "after reopen";
        for (const char* t : {"a", "b", "c"}) EXPECT_EQ(check_tree(d.tree(t)), std::vector<std::string>{}) << t;
        // Still usable.
        ASSERT_TRUE(d.tree("b").insert("later", "1"));
        ASSERT_TRUE(d.db->flush());
      }
      if (c.queue_cleaning) {
        EXPECT_GT(done_despite_failure, 0) << "a failed cleaning after an installed replace fails no commit";
      } else {
        EXPECT_GT(failed, 0) << "no failure reached the commit";
      }
    }
  }
}

// A plain insert that is installed is reported done even when the cleaning after it fails.
TEST(CommitFailure, AnInsertWhoseCleaningFailsIsReportedDone) {
  TestDb d;
  Case c{"cleaning", {}, true};
  ASSERT_NO_FATAL_FAILURE(prepare(d, c));
  FailingCalls hook;
  ScopedHook installed(&hook);
  std::string dir = std::filesystem::absolute(d.dir.path()).string();
  // The second blob created is the moved page's: the first is the replace's own.
  hook.arm([dir](const disk::CallInfo& i) { return i.call == disk::Call::Open && under(i.path, dir + "/blobs"); }, 2,
           FailingCalls::Mode::Error);
  auto r = d.tree("a").insert("r12", "replaced");
  EXPECT_TRUE(hook.hit());
  hook.disarm();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(str(*d.tree("a").get("r12")), "replaced");
  ASSERT_NO_FATAL_FAILURE(d.open());
  EXPECT_EQ(str(*d.tree("a").get("r12")), "replaced");
}

}  // namespace
