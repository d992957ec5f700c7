// Power loss of a whole database: every file change it makes is journaled, and after each
// step the test builds the directories a power cut could leave (only what was synced, or that
// plus a seeded subset of the later writes) and opens each. Everything flushed must be there,
// every transaction whole or absent, and a transaction whose commit failed or threw absent
// (in memory too). kill -9 cannot show this: the kernel keeps unsynced writes across it.
// CI runs many steps (scripts/ci/glisk-crash.sh); the test suite runs a few.
#include <cstdlib>
#include <thread>

#include "support/file_hook.h"
#include "tree/tree_fixture.h"

namespace glisk {
namespace {

using testing::FailingCalls;
using testing::str;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

Config power_config(const std::filesystem::path& dir) {
  Config c;
  c.path(dir).segment_size(64 << 10).cache_capacity(8 << 20).flush_every_ms(std::nullopt);
  return c;
}

std::string key_of(int i) {
  char b[24];
  std::snprintf(b, sizeof b, "k%06d", i);
  return b;
}
// Some values live in blob files, which a power cut may lose as well.
std::string value_of(int i, const char* tree) {
  return std::string(tree) + std::to_string(i) + std::string(i % 9 == 0 && *tree == 'b' ? 30000 : i % 40, 'v');
}

const char* const kTx[] = {"a", "b", "c"};

struct Model {
  std::vector<int> committed;  // transactions reported done
  std::vector<int> failed;     // transactions whose commit failed or threw
  int durable = -1;            // every step up to this one was flushed
};

void check_image(const std::filesystem::path& img, const Model& m, const std::string& what) {
  SCOPED_TRACE(what);
  auto db = Db::open(power_config(img));
  ASSERT_TRUE(db) << db.error().display();
  std::vector<Tree> trees;
  for (auto name : kTx) trees.push_back(*db->open_tree(name));
  Tree plain = *db->open_tree("plain");
  for (int i : m.committed) {
    int present = 0;
    for (std::size_t t = 0; t < 3; ++t) {
      auto v = trees[t].get(key_of(i));
      ASSERT_TRUE(v) << v.error().display();
      if (*v) {
        ++present;
        EXPECT_EQ(str(*v), value_of(i, kTx[t])) << i;
      }
    }
    EXPECT_TRUE(present == 0 || present == 3) << "transaction " << i << " is in " << present << " of 3 trees";
    if (i <= m.durable) EXPECT_EQ(present, 3) << "flushed transaction " << i << " lost";
  }
  for (int i : m.failed) {
    for (std::size_t t = 0; t < 3; ++t) EXPECT_FALSE(*trees[t].get("fail" + key_of(i))) << "failed transaction " << i;
  }
  for (int i = 0; i <= m.durable; ++i) EXPECT_TRUE(*plain.get(key_of(i))) << "flushed insert " << i << " lost";
  for (auto& t : trees) EXPECT_EQ(check_tree(t), std::vector<std::string>{});
}

TEST(TreePowerLoss, EveryImageKeepsFlushedWritesAndWholeTransactionsOnly) {
  const int steps = env_int("GLISK_POWER_LOSS_STEPS", 24);
  const int seeds = env_int("GLISK_POWER_LOSS_SEEDS", 2);
  testing::TempDir dir;
  const auto path = std::filesystem::absolute(dir.path()) / "db";
  const auto img = std::filesystem::absolute(dir.path()) / "image";
  {
    auto db = Db::open(power_config(path));
    ASSERT_TRUE(db) << db.error().display();
    for (auto name : {"a", "b", "c", "plain"}) ASSERT_TRUE(db->open_tree(name));
    ASSERT_TRUE(db->flush());
  }
  testing::Journal journal(path);
  FailingCalls fail;
  testing::Hooks both(fail, journal);
  testing::ScopedHook installed(&both);

  auto db = Db::open(power_config(path));
  ASSERT_TRUE(db) << db.error().display();
  Tree a = *db->open_tree("a"), b = *db->open_tree("b"), c = *db->open_tree("c"), plain = *db->open_tree("plain");
  Model m;
  const std::string blobs = path.string() + "/blobs";
  std::uint64_t images = 0;
  for (int i = 0; i < steps; ++i) {
    if (i % 5 == 3) {
      // The commit's blob file cannot be created (full disk), or creating it throws.
      const bool throws = i % 10 == 3;
      fail.arm(
          [blobs, me = std::this_thread::get_id()](const disk::CallInfo& call) {
            return std::this_thread::get_id() == me && call.call == disk::Call::Open && testing::under(call.path, blobs);
          },
          1, throws ? FailingCalls::Mode::Throw : FailingCalls::Mode::Error);
      bool done = false;
      try {
        auto r = transaction(
            [&](TransactionalTree& ta, TransactionalTree& tb, TransactionalTree& tc) -> TxResult<void> {
              GLISK_TRY(ta.insert("fail" + key_of(i), "small"));
              GLISK_TRY(tc.insert("fail" + key_of(i), "small"));
              GLISK_TRY(tb.insert("fail" + key_of(i), std::string(30000, 'f')));
              return {};
            },
            a, b, c);
        done = r.is_ok();
      } catch (const std::bad_alloc&) {
      }
      EXPECT_TRUE(fail.hit());
      fail.disarm();
      EXPECT_FALSE(done) << i;
      m.failed.push_back(i);
      for (Tree* t : {&a, &b, &c}) EXPECT_FALSE(*t->get("fail" + key_of(i))) << "failed transaction " << i << " in memory";
    }
    auto r = transaction(
        [&](TransactionalTree& ta, TransactionalTree& tb, TransactionalTree& tc) -> TxResult<void> {
          GLISK_TRY(ta.insert(key_of(i), value_of(i, "a")));
          GLISK_TRY(tb.insert(key_of(i), value_of(i, "b")));
          GLISK_TRY(tc.insert(key_of(i), value_of(i, "c")));
          return {};
        },
        a, b, c);
    ASSERT_TRUE(r) << r.error().error.display();
    m.committed.push_back(i);
    ASSERT_TRUE(plain.insert(key_of(i), "p"));
    if (i % 4 == 1) {
      ASSERT_TRUE(plain.flush());
      m.durable = i;
    }
    for (int s = 0; s <= seeds; ++s) {
      std::filesystem::remove_all(img);
      std::optional<std::uint64_t> seed;
      if (s > 0) seed = static_cast<std::uint64_t>(i) * 1000 + static_cast<std::uint64_t>(s);
      journal.crash_image(img, seed);
      ASSERT_NO_FATAL_FAILURE(check_image(img, m, "step " + std::to_string(i) + (seed ? " seed " + std::to_string(*seed) : " synced only")));
      ++images;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("glisk power loss: %d steps, %llu images\n", steps, static_cast<unsigned long long>(images));
}

}  // namespace
}  // namespace glisk
