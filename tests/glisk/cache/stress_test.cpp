// Eight threads link, replace, read and page out a shared set of pages while a
// cleaning thread relocates them and a tiny cache budget keeps evicting; the end
// state equals the model built from each thread's own keys.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "fixture.h"
#include "support/node_contents.h"

using namespace glisk;
using namespace glisk::testing;

TEST(PageCacheStress, ConcurrentWritesReadsPageOutsAndCleaning) {
  constexpr int kThreads = 8;
  constexpr int kPages = 12;
  constexpr int kOps = 1500;
  CacheFixture f(4096, 4096);  // 16 bytes per shard: almost every access evicts
  f.start();
  std::vector<PageId> pids;
  {
    Guard g = pin();
    for (int i = 0; i < kPages; ++i) pids.push_back(f.pc->allocate(Update::node(Node()), g)->first);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  // Each thread writes only its own keys, so its last write per key is the truth.
  std::vector<std::map<std::string, std::pair<PageId, std::optional<std::string>>>> models(kThreads);

  auto worker = [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
    for (int op = 0; op < kOps; ++op) {
      Guard g = pin();
      PageId pid = pids[rng() % kPages];
      std::string k = "t" + std::to_string(t) + "-" + std::to_string(rng() % 20) + "@" + std::to_string(pid);
      std::string v = std::to_string(op);
      bool del = rng() % 4 == 0;
      int choice = static_cast<int>(rng() % 10);
      if (choice == 0) {
        if (!f.pc->page_out({pid}, g)) errors++;
        continue;
      }
      for (;;) {
        auto view = f.pc->get(pid, g);
        if (!view || !view->has_value()) {
          errors++;
          break;
        }
        const Node& node = (*view)->node();
        auto [stored, cur] = node.stored_key_and_value(bytes_of(k));
        Link l = del ? Link::del(stored) : Link::set(stored, key(v));
        bool installed;
        if (choice == 1) {
          Node copy = node;
          copy.apply(l);
          auto out = f.pc->replace(pid, (*view)->view, std::move(copy), g);
          if (!out) {
            errors++;
            break;
          }
          installed = out->is_installed();
        } else {
          auto out = f.pc->link(pid, (*view)->view, l, g);
          if (!out) {
            errors++;
            break;
          }
          installed = out->is_installed();
        }
        if (installed) {
          models[static_cast<std::size_t>(t)][k] = {pid, del ? std::nullopt : std::optional<std::string>(v)};
          break;
        }
      }
    }
  };
  std::thread cleaner([&] {
    std::mt19937 rng(99);
    while (!stop.load()) {
      Guard g = pin();
      PageId pid = pids[rng() % kPages];
      Page* p = PageTable::load(f.pc->page_table().traverse(pid, g));
      if (!p->cache_infos.empty()) f.log->push_clean(pid, p->cache_infos[rng() % p->cache_infos.size()].pointer.lid());
      if (!f.pc->attempt_gc()) errors++;
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) ts.emplace_back(worker, t);
  for (auto& th : ts) th.join();
  stop = true;
  cleaner.join();
  ASSERT_EQ(errors.load(), 0);

  Guard g = pin();
  std::map<std::string, std::string> want, got;
  for (const auto& m : models)
    for (const auto& [k, pv] : m)
      if (pv.second) want[k] = *pv.second;
  for (PageId pid : pids) {
    auto view = f.pc->get(pid, g);
    ASSERT_TRUE(view && view->has_value());
    EXPECT_LE((*view)->view->cache_infos.size(), 10u);
    got.merge(contents((*view)->node()));
  }
  EXPECT_EQ(got, want);
  // Rebuilding every page from its fragments gives the same content.
  ASSERT_TRUE(f.pc->page_out(std::vector<PageId>(pids), g));
  std::map<std::string, std::string> rebuilt;
  for (PageId pid : pids) {
    rebuilt.merge(contents((*f.pc->get(pid, g))->node()));
  }
  EXPECT_EQ(rebuilt, want);
}
