// Opening a database and its named trees, the point operations, and the tree's shape
// maintenance: splits, root hoists, merges and the repair of interrupted splits.
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "tree/tree_fixture.h"

using namespace glisk;
using namespace glisk::testing;

namespace {

std::string k3(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%05d", i);
  return b;
}

}  // namespace

TEST(DbOpen, EmptyDatabaseHasTheDefaultTreeAndReopenFindsEveryTree) {
  DbFixture f;
  auto names = f.db->tree_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].str(), "__glisk__default");
  Tree def = f.db->default_tree();
  auto lv = levels(def);
  ASSERT_EQ(lv.size(), 2u);  // a root index over one empty leaf
  EXPECT_EQ(lv[0].sizes, std::vector<std::size_t>{1});
  EXPECT_EQ(lv[1].sizes, std::vector<std::size_t>{0});

  Tree a = f.tree("a");
  Tree a2 = f.tree("a");
  EXPECT_TRUE(a == a2);
  ASSERT_TRUE(a.insert("k", "v"));
  ASSERT_TRUE(f.tree("b").insert("x", "y"));
  PageId root_a = a.record()->root.load();
  a = Tree();
  a2 = Tree();
  def = Tree();
  ASSERT_NO_FATAL_FAILURE(f.reopen());
  EXPECT_EQ(f.db->tree_names().size(), 3u);
  Tree a3 = f.tree("a");
  EXPECT_EQ(a3.record()->root.load(), root_a);
  EXPECT_EQ(str(*a3.get("k")), "v");
  EXPECT_EQ(str(*f.tree("b").get("x")), "y");
}

TEST(DbOpen, RacingOpensOfOneNewNameShareOneTree) {
  DbFixture f;
  std::vector<Tree> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = f.tree("shared"); });
  for (auto& t : ts) t.join();
  for (auto& t : got) EXPECT_TRUE(t == got[0]);
  EXPECT_EQ(f.db->tree_names().size(), 2u);
}

TEST(DbOpen, SecondOpenOfALockedDirectoryFails) {
  DbFixture f;
  auto second = Db::open(f.config());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().display().find("could not acquire lock on "), std::string::npos) << second.error().display();
}

// Once the last handle of a database is gone, every thread and job of it is done with
// its files, so the same directory opens again at once: rounds of open, write, flush
// and close, each reopening straight away, with the periodic flusher, buffer writes,
// segment truncations and an asynchronous flush in flight, while spinning threads keep
// every core busy (which stretches the moment a late release would need).
TEST(DbOpen, ImmediateReopenAfterTheLastHandleFindsTheLockReleased) {
  TempDir dir;
  Config c;
  c.path(dir.path()).cache_capacity(8 << 20).segment_size(256 << 10).flush_every_ms(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (unsigned i = 0; i < std::max(4u, 2 * std::thread::hardware_concurrency()); ++i) {
    spinners.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& ts;
    ~Join() {
      stop = true;
      for (auto& t : ts) t.join();
    }
  } join{stop, spinners};

  const std::string value(3000, 'v');
  for (int round = 0; round < 150; ++round) {
    auto db = Db::open(c);
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().display();
    auto t = db->open_tree("t");
    ASSERT_TRUE(t);
    for (int i = 0; i < 60; ++i) {
      // Rewriting the same keys every round frees whole segments, which truncates the file.
      ASSERT_TRUE(t->insert(k3(i), value + std::to_string(round)));
    }
    ASSERT_TRUE(db->flush());
    for (int i = 0; i < 60; i += 2) ASSERT_TRUE(t->remove(k3(i)));
    FlushFuture pending = t->flush_async();
    (void)pending.poll([] {});
  }
  auto db = Db::open(c);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(str(*db->open_tree("t")->get(k3(1))), value + "149");
}

TEST(DbOpen, DroppedTreeIsGoneAndItsOldHandleFailsWithCollectionNotFound) {
  DbFixture f;
  Tree t = f.tree("gone");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.insert(k3(i), "v"));
  EXPECT_TRUE(*f.db->drop_tree("gone"));
  EXPECT_FALSE(*f.db->drop_tree("gone"));
  auto r = t.get("00001");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::CollectionNotFound);
  EXPECT_EQ(r.error().name().str(), "gone");
  EXPECT_FALSE(f.db->drop_tree(Db::DEFAULT_TREE));
  t = Tree();
  ASSERT_NO_FATAL_FAILURE(f.reopen());
  EXPECT_EQ(f.db->tree_names().size(), 1u);
  EXPECT_TRUE(*f.tree("gone").is_empty());
}

TEST(TreePoint, InsertRemoveAndCompareAndSwapFollowTheirRules) {
  DbFixture f;
  Tree t = f.tree("t");
  EXPECT_FALSE(*t.insert("a", "1"));
  EXPECT_EQ(str(*t.insert("a", "2")), "1");
  EXPECT_EQ(str(*t.insert("a", "2")), "2");  // no-op returns the stored value
  EXPECT_EQ(str(*t.get("a")), "2");
  EXPECT_TRUE(*t.contains_key("a"));
  EXPECT_EQ(str(*t.remove("a")), "2");
  EXPECT_FALSE(*t.remove("a"));
  EXPECT_FALSE(*t.get("a"));

  // compare-and-swap: absent -> present, mismatch, same value, delete of nothing
  EXPECT_TRUE(t.compare_and_swap("c", std::nullopt, BytesView("x"))->is_ok());
  auto mismatch = *t.compare_and_swap("c", BytesView("wrong"), BytesView("y"));
  ASSERT_FALSE(mismatch.is_ok());
  EXPECT_EQ(str(mismatch.mismatch->current), "x");
  EXPECT_EQ(str(mismatch.mismatch->proposed), "y");
  EXPECT_EQ(str(*t.get("c")), "x");
  auto absent_expected = *t.compare_and_swap("c", std::nullopt, BytesView("z"));
  EXPECT_EQ(str(absent_expected.mismatch->current), "x");
  EXPECT_TRUE(t.compare_and_swap("c", BytesView("x"), BytesView("x"))->is_ok());
  EXPECT_TRUE(t.compare_and_swap("c", BytesView("x"), std::nullopt)->is_ok());
  EXPECT_FALSE(*t.get("c"));
  EXPECT_TRUE(t.compare_and_swap("none", std::nullopt, std::nullopt)->is_ok());

  // read-modify-write helpers
  auto bump = [](const std::optional<IVec>& v) -> std::optional<IVec> {
    return IVec::from_string(std::to_string(v ? std::stoi(v->str()) + 1 : 0));
  };
  EXPECT_FALSE(*t.fetch_and_update("n", bump));
  EXPECT_EQ(str(*t.update_and_fetch("n", bump)), "1");
  EXPECT_EQ(str(*t.fetch_and_update("n", [](const auto&) { return std::optional<IVec>(); })), "1");
  EXPECT_FALSE(*t.get("n"));

  // any byte form, including zero bytes and long values
  std::vector<std::uint8_t> zk{0, 0, 1};
  std::string big(5000, 'q');
  ASSERT_TRUE(t.insert(zk, big));
  EXPECT_EQ(str(*t.get(IVec::from_vec(zk))), big);
}

TEST(TreePoint, RacingInsertsOfOneKeyEachReturnWhatTheyReplaced) {
  DbFixture f;
  Tree t = f.tree("t");
  constexpr int kThreads = 4, kPer = 500;
  std::vector<std::vector<std::string>> prev(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < kPer; ++j) {
        auto p = t.insert("k", std::to_string(i) + ":" + std::to_string(j));
        ASSERT_TRUE(p);
        prev[static_cast<std::size_t>(i)].push_back(str(*p));
      }
    });
  }
  for (auto& th : ts) th.join();
  // Every written value is replaced at most once, and exactly the final one never.
  std::map<std::string, int> replaced;
  for (auto& v : prev)
    for (auto& p : v) replaced[p]++;
  EXPECT_EQ(replaced["<none>"], 1);
  for (auto& [v, n] : replaced) EXPECT_EQ(n, 1) << v;
  EXPECT_EQ(replaced.count(str(*t.get("k"))), 0u);
  EXPECT_EQ(replaced.size(), static_cast<std::size_t>(kThreads * kPer));
}

TEST(TreeShape, SeventeenthEntrySplitsTheLeafNineAndEight) {
  DbFixture f;
  Tree t = f.tree("t");
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(t.insert(k3(i), "v"));
  ASSERT_TRUE(t.get("x"));
  EXPECT_EQ(levels(t).back().sizes, std::vector<std::size_t>{16});
  ASSERT_TRUE(t.insert(k3(16), "v"));
  EXPECT_EQ(levels(t).back().sizes, std::vector<std::size_t>{17});
  ASSERT_TRUE(t.get(k3(3)));
  auto lv = levels(t);
  EXPECT_EQ(lv.back().sizes, (std::vector<std::size_t>{9, 8}));
  EXPECT_EQ(lv.size(), 2u);
  EXPECT_EQ(lv[0].sizes, std::vector<std::size_t>{2});
  EXPECT_TRUE(check_tree(t).empty());
}

// A split gives the parent its new separator as a delta of a few bytes instead of the whole
// parent again: the parent's record gathers fragments, and a reopened database rebuilds it
// from them.
TEST(TreeShape, SplitsLinkTheirSeparatorsIntoTheParentAndReopeningRebuildsIt) {
  DbFixture f;
  std::vector<Level> before;
  {
    Tree t = f.tree("t");
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(t.insert(k3(i * 7 % 60), "v" + std::to_string(i * 7 % 60)));
    ASSERT_TRUE(t.get(k3(0)));
    before = levels(t);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_GE(before[1].pids.size(), 4u);
    Guard g = pin();
    auto root = *t.record()->pc().get(before[0].pids[0], g);
    ASSERT_TRUE(root);
    EXPECT_GT(root->view->cache_infos.size(), 1u);
  }
  f.reopen();
  Tree t = f.tree("t");
  auto after = levels(t);
  EXPECT_EQ(after[0].pids, before[0].pids);
  EXPECT_EQ(after[1].pids, before[1].pids);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(str(*t.get(k3(i))), "v" + std::to_string(i)) << i;
  EXPECT_TRUE(check_tree(t).empty());
}

// A database of format 0.35, whose splits wrote their parents whole (120 transactions over
// trees "a" and "b", flushed, the process ended without a clean shutdown): it opens and reads
// back, its settings move to the current format, and its trees go on splitting across
// reopening.
TEST(TreeShape, DatabaseWithWholeParentRecordsOpensAndIsUpgraded) {
  TempDir dir;
  std::filesystem::copy(GLISK_TREE_FIXTURES "/whole_parent_db", dir.path(), std::filesystem::copy_options::recursive);
  Config config;
  config.path(dir.path()).segment_size(4096).flush_every_ms(std::nullopt);
  auto key = [](int i) {
    char b[16];
    std::snprintf(b, sizeof b, "k%03d", i);
    return std::string(b);
  };
  auto check = [&](Db& db, int n) {
    Tree a = *db.open_tree("a"), b = *db.open_tree("b");
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(str(*a.get(key(i))), "value-" + std::to_string(i)) << i;
      ASSERT_EQ(str(*b.get(key(i))), "value-" + std::to_string(i) + "-b") << i;
    }
    EXPECT_EQ(*a.len(), static_cast<std::size_t>(n));
    EXPECT_TRUE(check_tree(a).empty());
    EXPECT_TRUE(check_tree(b).empty());
  };
  {
    auto db = Db::open(config);
    ASSERT_TRUE(db) << db.error().display();
    check(*db, 120);
    Tree a = *db->open_tree("a"), b = *db->open_tree("b");
    ASSERT_GE(levels(a).back().pids.size(), 8u);
    for (int i = 120; i < 240; ++i) {
      std::string v = "value-" + std::to_string(i);
      ASSERT_TRUE(a.insert(key(i), v));
      ASSERT_TRUE(b.insert(key(i), v + "-b"));
    }
  }
  std::string text = settings_text(dir.path());
  EXPECT_NE(text.find("version: 0.36\n"), std::string::npos) << text;
  auto db = Db::open(config);
  ASSERT_TRUE(db) << db.error().display();
  check(*db, 240);
}

TEST(TreeShape, IndexSplitsAt257ChildrenAndTheRootIsHoisted) {
  DbFixture f;
  Tree t = f.tree("t");
  PageId first_root = t.record()->root.load();
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    ASSERT_TRUE(t.insert(k3(i), "v"));
    auto lv = levels(t);
    if (lv.size() == 3) {
      ASSERT_EQ(lv[1].sizes.size(), 2u);
      EXPECT_EQ(lv[1].sizes[0], 129u);
      EXPECT_EQ(lv[1].sizes[1], 128u);
      EXPECT_EQ(lv[0].sizes, std::vector<std::size_t>{2});
      seen = true;
    }
  }
  ASSERT_TRUE(seen);
  PageId root = t.record()->root.load();
  EXPECT_NE(root, first_root);
  auto rn = node_at(t, root);
  EXPECT_TRUE(rn->lo.empty() && rn->hi.empty());
  Guard g = pin();
  EXPECT_EQ(*t.record()->pc().meta_pid_for_name(bytes_of("t"), g), root);
  EXPECT_TRUE(check_tree(t).empty());
}

TEST(TreeShape, SmallLeafIsMergedIntoItsLeftSiblingButNeverTheLeftmost) {
  DbFixture f;
  Tree t = f.tree("t");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert(k3(i), "v"));
  ASSERT_TRUE(t.get(k3(0)));
  auto before = levels(t).back();
  ASSERT_GE(before.pids.size(), 3u);
  // Empty the leftmost leaf: it stays, however small.
  auto first = node_at(t, before.pids[0]);
  for (auto& k : first->data.keys) ASSERT_TRUE(t.remove(first->decode_key(k.as_ref())));
  ASSERT_TRUE(t.get(k3(0)));
  EXPECT_EQ(levels(t).back().pids.size(), before.pids.size());
  // Shrink the second leaf to 3 entries: the next descent reaching it merges it away.
  PageId second = before.pids[1];
  auto sn = node_at(t, second);
  std::vector<IVec> keys;
  for (auto& k : sn->data.keys) keys.push_back(sn->decode_key(k.as_ref()));
  for (std::size_t i = 3; i < keys.size(); ++i) ASSERT_TRUE(t.remove(keys[i]));
  ASSERT_TRUE(t.get(keys[0]));
  auto after = levels(t).back();
  EXPECT_EQ(after.pids.size(), before.pids.size() - 1);
  EXPECT_FALSE(node_at(t, second).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(str(*t.get(keys[static_cast<std::size_t>(i)])), "v");
  EXPECT_EQ(*t.len(), 40u - first->data.keys.size() - (keys.size() - 3));
  EXPECT_TRUE(check_tree(t).empty());
}

TEST(TreeShape, ParentStillMarkedForAGoneChildIsAnErrorNotASpin) {
  DbFixture f;
  Tree t = f.tree("t");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert(k3(i), "v"));
  ASSERT_TRUE(t.get(k3(0)));
  auto& r = *t.record();
  PageId root = levels(t).at(0).pids.at(0);
  {
    // A damaged tree: the root marked as merging a child that was freed without the mark
    // being cleared.
    Guard g = pin();
    auto gone = r.pc().allocate(Update::node(Node()), g);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(r.pc().free(gone->first, gone->second, g)->freed);
    auto nv = *r.pc().get(root, g);
    Node marked = nv->node();
    ASSERT_TRUE(marked.data.is_index());
    marked.merging_child = gone->first;
    ASSERT_TRUE(r.pc().replace(root, nv->view, std::move(marked), g)->is_installed());
  }
  // Each read ends with an error naming the page; a spin would hold the gate for good.
  auto done = std::async(std::launch::async, [&] {
    auto got = t.get(k3(5));
    auto first = t.iter().next();
    return std::make_pair(std::move(got), std::move(first));
  });
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "a read spins on the marked root";
    std::_Exit(1);
  }
  auto [got, first] = done.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_corruption());
  EXPECT_NE(got.error().display().find("page " + std::to_string(root)), std::string::npos) << got.error().display();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
}

TEST(TreeShape, DescentRepairsASplitInterruptedBeforeItsParentUpdate) {
  DbFixture f;
  Tree t = f.tree("t");
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(t.insert(k3(i), std::to_string(i)));
  auto& r = *t.record();
  PageId leaf = levels(t).back().pids[0];
  {
    // Split the leaf by hand and stop before the parent learns of the new node.
    Guard g = pin();
    auto nv = *r.pc().get(leaf, g);
    Node copy = nv->node();
    auto [left, right] = std::move(copy).split();
    auto alloc = r.pc().allocate(Update::node(std::move(right)), g);
    ASSERT_TRUE(alloc);
    left.next = alloc->first;
    ASSERT_TRUE(r.pc().replace(leaf, nv->view, std::move(left), g)->is_installed());
  }
  EXPECT_EQ(levels(t)[0].sizes, std::vector<std::size_t>{1});
  EXPECT_EQ(str(*t.get(k3(11))), "11");
  EXPECT_EQ(levels(t)[0].sizes, std::vector<std::size_t>{2});
  EXPECT_TRUE(check_tree(t).empty());
}

TEST(TreeShape, RacingHoistsOfOneRootInstallExactlyOne) {
  DbFixture f;
  Tree t = f.tree("t");
  auto& r = *t.record();
  PageId from = r.root.load();
  PageId sibling;
  {
    Guard g = pin();
    Node n;
    n.lo = IVec::from_string("m");
    n.data = Data::index({IVec()}, {from});
    sibling = r.pc().allocate(Update::node(std::move(n)), g)->first;
  }
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      Guard g = pin();
      auto won = r.root_hoist(from, sibling, IVec::from_string("m"), g);
      ASSERT_TRUE(won);
      if (*won) wins++;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(wins.load(), 1);
  Guard g = pin();
  EXPECT_EQ(*r.pc().meta_pid_for_name(bytes_of("t"), g), r.root.load());
  EXPECT_NE(r.root.load(), from);
}

TEST(TreeShape, ManyInsertsThenDeletingAlmostAllShrinksTheTree) {
  DbFixture f;
  Tree t = f.tree("t");
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(t.insert(k3(i), "v"));
  EXPECT_EQ(levels(t).size(), 3u);
  std::size_t leaves = levels(t).back().pids.size();
  for (int i = 0; i < 20000; ++i) {
    if (i % 100 != 0) {
      ASSERT_TRUE(t.remove(k3(i)));
    }
  }
  for (int i = 0; i < 20000; i += 100) ASSERT_TRUE(t.get(k3(i)));
  EXPECT_LT(levels(t).back().pids.size(), leaves / 4);
  EXPECT_EQ(*t.len(), 200u);
  EXPECT_TRUE(check_tree(t).empty());
  std::string dump;
  t.fmt_debug(dump);
  EXPECT_NE(dump.find("level 1:"), std::string::npos);
}

TEST(TreeFlush, FlushAsyncReportsZeroWhenNothingIsNew) {
  DbFixture f;
  Tree t = f.tree("t");
  ASSERT_TRUE(t.insert("a", "b"));
  auto first = t.flush_async().wait();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_GT(*first, 0u);
  EXPECT_EQ(*t.flush_async().wait(), 0u);
  // Polling form.
  ASSERT_TRUE(t.insert("c", "d"));
  FlushFuture fut = t.flush_async();
  std::optional<Result<std::uint64_t>> got;
  std::atomic<bool> woken{false};
  got = fut.poll([&] { woken = true; });
  while (!got) {
    while (!woken) std::this_thread::yield();
    woken = false;
    got = fut.poll([&] { woken = true; });
  }
  EXPECT_TRUE(*got);
}

// The durable point tells acknowledged writes still in memory from durable ones: a write
// moves the written point past the durable one until a flush, and a reopened database
// has nothing unflushed.
TEST(TreeFlush, DurablePointTrailsWritesUntilAFlush) {
  DbFixture f;
  auto unflushed = [&] {
    Db::DurablePoint p = f.db->durable_point();
    return p.written > p.durable;
  };
  {
    Tree t = f.tree("t");
    ASSERT_TRUE(t.flush());
    EXPECT_FALSE(unflushed());
    const std::int64_t before = f.db->durable_point().written;
    ASSERT_TRUE(t.insert("a", "b"));
    EXPECT_GT(f.db->durable_point().written, before);
    EXPECT_TRUE(unflushed());
    ASSERT_TRUE(t.flush());
    EXPECT_FALSE(unflushed());
    ASSERT_TRUE(t.insert("c", "d"));
    ASSERT_TRUE(t.remove("a"));
    EXPECT_TRUE(unflushed());
  }
  f.reopen();
  EXPECT_FALSE(unflushed());
}

// A large value lives in a blob file; replacing it over and over must not leave the
// replaced blobs behind.
TEST(TreeBlobs, ReplacedLargeValuesDoNotPileUpAsBlobFiles) {
  TempDir dir;
  Config c;
  c.path(dir.path()).segment_size(64 << 10).cache_capacity(64 << 20).flush_every_ms(std::nullopt);
  auto db = Db::open(c);
  ASSERT_TRUE(db) << db.error().display();
  Tree t = *db->open_tree("blobs");
  std::string big(20000, 'b');
  for (int i = 0; i < 10000; ++i) {
    big[static_cast<std::size_t>(i % 1000)] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(t.insert("k", big));
  }
  ASSERT_TRUE(t.flush());
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path() / "blobs")) files += e.is_regular_file();
  EXPECT_LT(files, 200u);
  EXPECT_EQ(str(*t.get("k")), big);
}
