// Transactions over several trees, and the whole-database export and import.
#include <filesystem>
#include <fstream>
#include <thread>

#include "tree/tree_fixture.h"

using namespace glisk;
using namespace glisk::testing;

// Reads inside the function must reflect its own pending inserts and removals, while the trees
// themselves are checked after the commit.
TEST(Transaction, WritesToSeveralTreesLandTogetherAndReadsSeeOwnWrites) {
  DbFixture f;
  Tree a = f.tree("a"), b = f.tree("b"), c = f.tree("c");
  // Gives the removal inside the transaction a previous value to return.
  ASSERT_TRUE(b.insert("gone", "x"));
  auto r = transaction(
      [&](TransactionalTree& ta, TransactionalTree& tb, TransactionalTree& tc) -> TxResult<int> {
        GLISK_TRY(ta.insert("k", "1"));
        auto v = ta.get("k");
        EXPECT_EQ(str(*v), "1");
        auto removed = tb.remove("gone");
        EXPECT_EQ(str(*removed), "x");
        EXPECT_FALSE(*tb.get("gone"));
        auto again = tb.insert("gone", "y");
        EXPECT_FALSE(*again);  // insert after remove: no previous value
        GLISK_TRY(tc.insert("z", "3"));
        return 42;
      },
      a, b, c);
  ASSERT_TRUE(r) << r.error().error.display();
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(str(*a.get("k")), "1");
  EXPECT_EQ(str(*b.get("gone")), "y");
  EXPECT_EQ(str(*c.get("z")), "3");
}

// Both trees have the same name, so only the database they belong to tells them apart.
TEST(Transaction, TreesOfTwoDatabasesAreRefusedBeforeTheFunctionRuns) {
  DbFixture f1, f2;
  bool ran = false;
  auto r = transaction([&](TransactionalTree&, TransactionalTree&) -> TxResult<void> {
    ran = true;
    return {};
  }, f1.tree("a"), f2.tree("a"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().error.display(), "Unsupported: cannot use trees from multiple databases in the same transaction");
}

TEST(Transaction, ConflictRunsAgainWithFreshHandlesAndFailureWritesNothing) {
  DbFixture f;
  Tree a = f.tree("a");
  int calls = 0;
  auto r = transaction([&](TransactionalTree& ta) -> TxResult<int> {
    ++calls;
    EXPECT_FALSE(*ta.get("k"));  // the first attempt's write is gone
    // Each attempt writes its own number, so the value left in the tree tells which attempt was
    // committed.
    GLISK_TRY(ta.insert("k", std::to_string(calls)));
    // Attempts 1 and 2 ask to be run again; attempt 3 returns 3 and commits "3".
    if (calls < 3) return Conflict{};
    return calls;
  }, a);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(str(*a.get("k")), "3");

  // An error returned by the function drops its pending insert, so "k" keeps the "3" of the
  // transaction above.
  auto failed = transaction([&](TransactionalTree& ta) -> TxResult<void> {
    GLISK_TRY(ta.insert("k", "never"));
    return Error::unsupported("stop");
  }, a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(str(*a.get("k")), "3");

  auto only_reads = transaction([&](TransactionalTree& ta) -> TxResult<std::string> { return str(*ta.get("k")); }, a);
  EXPECT_EQ(*only_reads, "3");
}

// The three writes to the first tree are an overwrite, a removal and a new key, so each kind of
// change is shown to leave no trace when the commit fails on the second tree.
TEST(Transaction, CommitFailingPartWayLeavesNothingApplied) {
  DbFixture f;
  Tree a = f.tree("a"), b = f.tree("b");
  ASSERT_TRUE(a.insert("k", "old"));
  ASSERT_TRUE(a.insert("other", "keep"));
  ASSERT_TRUE(*f.db->drop_tree("b"));  // b's writes will fail at commit
  Subscriber watch = a.watch_prefix("");
  auto r = transaction([&](TransactionalTree& ta, TransactionalTree& tb) -> TxResult<void> {
    GLISK_TRY(ta.insert("k", "new"));
    GLISK_TRY(ta.remove("other"));
    GLISK_TRY(ta.insert("fresh", "1"));
    // The mark makes the insert below succeed inside the function, which leaves the failure to the
    // commit, the step under test.
    tb.handle()->keys[IVec::from_string("x")].read = true;  // read as absent: no read reaches the dropped tree
    GLISK_TRY(tb.insert("x", "y"));
    return {};
  }, a, b);
  ASSERT_FALSE(r);
  // The error kind ties the failure to the dropped tree and not to something in the first one.
  EXPECT_EQ(r.error().error.kind(), Error::Kind::CollectionNotFound);
  EXPECT_EQ(str(*a.get("k")), "old");
  EXPECT_EQ(str(*a.get("other")), "keep");
  EXPECT_FALSE(*a.get("fresh"));
  // The engine stays usable.
  ASSERT_TRUE(a.insert("after", "ok"));
  EXPECT_EQ(str(*a.get("after")), "ok");
}

// The flags fix the order: the transaction does its first read, the main thread then starts the
// writer, and only after that may the function go on to its second read.
TEST(Transaction, PointOperationsWaitForARunningTransaction) {
  DbFixture f;
  Tree a = f.tree("a");
  std::atomic<bool> in_tx{false}, release{false}, write_done{false};
  std::thread tx([&] {
    auto r = transaction([&](TransactionalTree& ta) -> TxResult<void> {
      auto first = ta.get("k");
      in_tx = true;
      while (!release) std::this_thread::yield();
      EXPECT_EQ(str(*ta.get("k")), str(*first));  // the writer is still waiting
      // Holds whether the writer has reached its insert or not, since the insert cannot finish
      // until the function has returned.
      EXPECT_FALSE(write_done);
      return {};
    }, a);
    EXPECT_TRUE(r);
  });
  while (!in_tx) std::this_thread::yield();
  std::thread writer([&] {
    ASSERT_TRUE(a.insert("k", "w"));
    write_done = true;
  });
  // Must come before the joins: the transaction spins until it is set, and the writer waits for
  // the transaction.
  release = true;
  tx.join();
  writer.join();
  EXPECT_EQ(str(*a.get("k")), "w");
}

// The read goes through the tree itself and not through the transaction's handle, on the very
// thread that runs the transaction. Waiting for the transaction to end would therefore never
// finish, so the call throws, and the exception leaves through transaction().
TEST(Transaction, OrdinaryOperationInsideTheFunctionFailsInsteadOfHanging) {
  DbFixture f;
  Tree a = f.tree("a");
  EXPECT_THROW((void)transaction([&](TransactionalTree&) -> TxResult<void> {
                 (void)a.get("k");
                 return {};
               }, a),
               InternalFailure);
  ASSERT_TRUE(a.insert("k", "v"));  // the gate was released
}

TEST(Export, EmptyDatabaseExportsTheDefaultTreeAndImportReproducesEveryTree) {
  DbFixture src;
  auto records = src.db->export_all();
  // A new database already holds one tree, the default one, so its export has one record and not
  // none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::string(records[0].name.begin(), records[0].name.end()), "__glisk__default");
  EXPECT_EQ(std::string(records[0].collection_type.begin(), records[0].collection_type.end()), "tree");
  EXPECT_FALSE(records[0].pairs());

  for (int t = 0; t < 3; ++t) {
    Tree tree = src.tree("t" + std::to_string(t));
    // The value depends on the tree as well as the key: "k5" is "0", "5" and "10" in the three
    // trees. Pairs imported into the wrong tree would make the comparison below fail.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(tree.insert("k" + std::to_string(i), std::to_string(i * t)));
  }
  DbFixture dst;
  dst.db->import_all(src.db->export_all());
  // The three trees made above and the default tree.
  EXPECT_EQ(dst.db->tree_names().size(), 4u);
  for (int t = 0; t < 3; ++t) {
    std::string name = "t" + std::to_string(t);
    EXPECT_EQ(collect(dst.tree(name).iter()), collect(src.tree(name).iter()));
  }
  // Importing again overwrites: abandoned with its reason, the process goes on.
  try {
    // The target already holds these keys from the first import, so the second one must throw.
    dst.db->import_all(src.db->export_all());
    FAIL() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "import is overwriting existing data");
  }
  std::vector<ExportRecord> bad(1);
  // A collection type other than "tree" is refused, and the tree count afterwards shows that no
  // tree named "n" was added.
  bad[0].collection_type = {'l', 'i', 's', 't'};
  bad[0].name = {'n'};
  EXPECT_THROW(dst.db->import_all(std::move(bad)), InternalFailure);
  EXPECT_EQ(dst.db->tree_names().size(), 4u);
}

// A database written by format 0.34 (its transactions logged behind batch manifests, the
// process ended without a clean shutdown, so opening replays the log): it opens, its
// settings move to the current format, and it takes new transactions across reopening.
TEST(Transaction, DatabaseOfTheManifestFormatOpensAndIsUpgraded) {
  TempDir dir;
  // Opening upgrades the files in place, so the test works on a copy and the fixture keeps its old
  // format for the next run.
  std::filesystem::copy(GLISK_TREE_FIXTURES "/batch_manifest_db", dir.path(),
                        std::filesystem::copy_options::recursive);
  Config config;
  config.path(dir.path()).segment_size(4096).flush_every_ms(std::nullopt);
  // Checks keys 0 to 39 plus the extra ones added later. In the fixture "k7" is absent from the
  // second tree only, and the "plain" keys exist just for the first 40.
  auto check = [&](Db& db, int extra) {
    Tree a = *db.open_tree("a"), b = *db.open_tree("b"), c = *db.open_tree("c");
    for (int i = 0; i < 40 + extra; ++i) {
      std::string k = "k" + std::to_string(i), v = "value-" + std::to_string(i);
      ASSERT_EQ(str(*a.get(k)), v) << k;
      ASSERT_EQ(str(*b.get(k)), i == 7 ? "<none>" : v + "-b") << k;
      ASSERT_EQ(str(*c.get(k)), v + "-c") << k;
      if (i < 40) ASSERT_EQ(str(*a.get("plain" + std::to_string(i))), v) << k;
    }
  };
  {
    auto db = Db::open(config);
    ASSERT_TRUE(db) << db.error().display();
    // The replayed contents are checked before anything new is written.
    check(*db, 0);
    Tree a = *db->open_tree("a"), b = *db->open_tree("b"), c = *db->open_tree("c");
    // The new keys follow the fixture's numbering and value pattern, so the same check covers all
    // 50 after the reopening.
    for (int i = 40; i < 50; ++i) {
      std::string k = "k" + std::to_string(i), v = "value-" + std::to_string(i);
      auto r = transaction(
          [&](TransactionalTree& x, TransactionalTree& y, TransactionalTree& z) -> TxResult<void> {
            GLISK_TRY(x.insert(k, v));
            GLISK_TRY(y.insert(k, v + "-b"));
            GLISK_TRY(z.insert(k, v + "-c"));
            return {};
          },
          a, b, c);
      ASSERT_TRUE(r) << r.error().error.display();
    }
  }
  // Read after the block above has closed the database, and before it is opened again.
  std::string text = settings_text(dir.path());
  EXPECT_NE(text.find("version: 0.36\n"), std::string::npos) << text;
  auto db = Db::open(config);
  ASSERT_TRUE(db) << db.error().display();
  // With 10 extra keys, this covers both the old data and the transactions written after the
  // upgrade.
  check(*db, 10);
}
