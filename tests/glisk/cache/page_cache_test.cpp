// Page cache over the in-memory log: start-up, META, allocation and free, links and
// consolidation, movement versus change, page-out and pulls, cleaning, batches and
// the global error after a failed accounting step.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "fixture.h"
#include "support/node_contents.h"

using namespace glisk;
using namespace glisk::testing;

namespace {
Node leaf_with(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Node n;
  for (auto& [k, v] : kv) n.apply(Link::set(key(k), key(v)));
  return n;
}
}  // namespace

TEST(PageCache, FreshStartCreatesMetaAndCounter) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto meta = f.pc->meta_view(g);
  ASSERT_TRUE(meta);
  EXPECT_TRUE((*meta)->update()->as_meta().inner.empty());
  auto counter = f.pc->counter_view(g);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->second, 0u);
  EXPECT_EQ(f.pc->next_fresh_pid(), 2u);

  auto a = f.pc->allocate(Update::node(Node()), g);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, 2u);
  ASSERT_EQ(a->second->cache_infos.size(), 1u);
  EXPECT_EQ(a->second->cache_infos[0].ts, 1u);
  EXPECT_EQ(to_debug(*f.pc), "PageCache { max: 3 free: [] }\n");
}

TEST(PageCache, ReservedIdsAreRefused) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto before = f.log->reserves.load();
  for (PageId pid : {META_PAGE_ID, COUNTER_PAGE_ID, BATCH_MANIFEST_PAGE_ID}) {
    auto fr = f.pc->free(pid, PageView{}, g);
    ASSERT_FALSE(fr);
    EXPECT_EQ(fr.error().display(),
              "Unsupported: you are not able to free the first couple pages, which are allocated for system internal "
              "purposes");
    auto gt = f.pc->get(pid, g);
    ASSERT_FALSE(gt);
    EXPECT_EQ(gt.error().display(),
              "Unsupported: you are not able to iterate over the first couple pages, which are reserved for storing "
              "metadata and monotonic ID generator info");
  }
  EXPECT_EQ(f.log->reserves.load(), before);
}

TEST(PageCache, FreedIdsComeBackLargestFirstAfterTheEpoch) {
  CacheFixture f;
  f.start();
  std::vector<std::pair<PageId, PageView>> pages;
  {
    Guard g = pin();
    for (int i = 0; i < 8; ++i) pages.push_back(*f.pc->allocate(Update::node(Node()), g));
    EXPECT_EQ(pages.back().first, 9u);
    ASSERT_TRUE(f.pc->free(5, pages[3].second, g)->freed);
    ASSERT_TRUE(f.pc->free(9, pages[7].second, g)->freed);
    // Still pinned: the ids are not reusable yet.
    EXPECT_EQ(f.pc->free_list()->size(), 0u);
    EXPECT_FALSE(f.pc->get(5, g)->has_value());
  }
  epoch::flush();
  epoch::flush();
  ASSERT_EQ(f.pc->free_list()->size(), 2u);
  Guard g = pin();
  EXPECT_EQ(f.pc->allocate(Update::node(Node()), g)->first, 9u);
  EXPECT_EQ(f.pc->allocate(Update::node(Node()), g)->first, 5u);
  EXPECT_EQ(f.pc->allocate(Update::node(Node()), g)->first, 10u);
}

TEST(PageCache, DoubleFreeIsFatal) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto a = *f.pc->allocate(Update::node(Node()), g);
  Guard u = Guard::unprotected();
  auto freed = f.pc->free(a.first, a.second, u);
  ASSERT_TRUE(freed && freed->freed);
  PageSlot* slot = f.pc->page_table().traverse(a.first, g);
  PageView now{slot, PageTable::load(slot)};
  EXPECT_DEATH((void)f.pc->free(a.first, now, u), "pid 2 was double-freed");
}

TEST(PageCache, LinksConsolidateAtTenFragments) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto [pid, view] = *f.pc->allocate(Update::node(Node()), g);
  for (int i = 0; i < 9; ++i) {
    auto out = f.pc->link(pid, view, Link::set(key("k" + std::to_string(i)), key("v")), g);
    ASSERT_TRUE(out && out->is_installed());
    view = *out->installed;
  }
  EXPECT_EQ(view->cache_infos.size(), 10u);
  EXPECT_EQ(view->last_ts(), 10u);
  EXPECT_EQ(f.log->link_marks.load(), 9);
  auto out = f.pc->link(pid, view, Link::set(key("last"), key("v")), g);
  ASSERT_TRUE(out && out->is_installed());
  EXPECT_EQ((*out->installed)->cache_infos.size(), 1u);
  EXPECT_EQ((*out->installed)->last_ts(), 11u);
  EXPECT_EQ(contents((*out->installed)->as_node()).size(), 10u);
}

TEST(PageCache, MovementRetriesButChangeIsLost) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto [pid, view] = *f.pc->allocate(Update::node(leaf_with({{"a", "1"}})), g);
  // A page-out keeps the stamp: the link retries through it unnoticed.
  ASSERT_TRUE(f.pc->page_out({pid}, g));
  auto moved = f.pc->link(pid, view, Link::set(key("b"), key("2")), g);
  ASSERT_TRUE(moved && moved->is_installed());
  EXPECT_EQ(contents((*moved->installed)->as_node()), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // A link from a stale view after a real change is lost and hands the link back.
  auto other = f.pc->link(pid, *moved->installed, Link::set(key("c"), key("3")), g);
  ASSERT_TRUE(other && other->is_installed());
  auto stale = f.pc->link(pid, *moved->installed, Link::del(key("a")), g);
  ASSERT_TRUE(stale);
  ASSERT_FALSE(stale->is_installed());
  EXPECT_EQ(stale->lost->first.entry, other->installed->entry);
  EXPECT_EQ(stale->lost->second, Link::del(key("a")));
  // Nothing stays reserved for a lost write: its message was given back.
  EXPECT_EQ(f.log->state_of(f.log->highest_reserved_lsn() + 1 - 16 - 3), FakeStore::State::Aborted);
  auto replaced = f.pc->replace(pid, *moved->installed, Node(), g);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->is_installed());
  EXPECT_EQ(replaced->lost->second, Node());
}

TEST(PageCache, PagedOutPagesReadBackFromTheirFragments) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto [pid, view] = *f.pc->allocate(Update::node(leaf_with({{"a", "1"}})), g);
  view = *f.pc->link(pid, view, Link::set(key("b"), key("2")), g)->installed;
  view = *f.pc->link(pid, view, Link::del(key("a")), g)->installed;
  auto want = contents(view->as_node());
  std::uint64_t ts = view->last_ts();
  // Paging out the reserved pages, a freed page and a node changes only the node.
  auto [fpid, fview] = *f.pc->allocate(Update::node(Node()), g);
  ASSERT_TRUE(f.pc->free(fpid, fview, g)->freed);
  PageSlot* fslot = f.pc->page_table().traverse(fpid, g);
  Page* freed_before = PageTable::load(fslot);
  Page* meta_before = PageTable::load(f.pc->page_table().traverse(META_PAGE_ID, g));
  ASSERT_TRUE(f.pc->page_out({META_PAGE_ID, COUNTER_PAGE_ID, fpid, pid}, g));
  EXPECT_EQ(PageTable::load(fslot), freed_before);
  EXPECT_EQ(PageTable::load(f.pc->page_table().traverse(META_PAGE_ID, g)), meta_before);
  Page* out = PageTable::load(view.read);
  EXPECT_FALSE(out->is_resident());
  EXPECT_EQ(out->cache_infos.size(), 3u);

  auto back = f.pc->get(pid, g);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(contents((*back)->node()), want);
  EXPECT_EQ((*back)->view->cache_infos.size(), 3u);
  EXPECT_EQ((*back)->view->last_ts(), ts);
}

// Each way a node record is published (allocation, link, replacement, the read that
// rebuilds a paged-out node) leaves it with heads of exactly its own keys, and searches
// through them find what the node holds.
// The budget is spent in the memory the resident pages take, not in their bytes on disk: a
// leaf of short keys and values takes a few times its fragment in memory. Accesses reach the
// budget in blocks, so each shard may hold one block's pages more than it counts; a small
// cache has few shards, so that this stays a quarter of its budget at most however many
// distinct pages are read (sized for 1 KiB pages, a 2 MiB cache of 4 KiB leaves held half as
// much again as its budget).
TEST(PageCache, ResidentPagesTakeNoMoreMemoryThanTheCapacity) {
  // Leaves of short values, and of values long enough that a leaf counts 4 KiB in memory, as
  // the service's leaves do.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{2 << 20, 5}, {2 << 20, 120}, {32 << 20, 5}};
  for (const auto [capacity, value_len] : cases) {
    SCOPED_TRACE(::testing::Message() << capacity << " bytes, values of " << value_len);
    CacheFixture f(capacity, 1 << 24);
    f.start();
    Guard g = pin();
    std::uint64_t made = 0;
    int pages = 0;
    for (; made <= 5 * capacity; ++pages) {
      Node n;
      for (int i = 0; i < 16; ++i) {
        n.apply(Link::set(key(std::to_string(pages * 16 + i)), key(std::string(value_len, 'v'))));
      }
      auto a = f.pc->allocate(Update::node(std::move(n)), g);
      ASSERT_TRUE(a);
      made += a->second->memory_size();
    }
    // Reads spread over the whole database, as a service's are: each page read back in is
    // reported, so the blocks not yet applied fill with distinct pages.
    std::mt19937 rng(7);
    for (int i = 0; i < 2 * pages; ++i) {
      ASSERT_TRUE(f.pc->get(2 + rng() % pages, g));
    }
    std::uint64_t memory = 0, largest = 0, out = 0, largest_out = 0;
    for (PageId pid = 2; pid < f.pc->next_fresh_pid(); ++pid) {
      const Page* p = PageTable::load(f.pc->page_table().traverse(pid, g));
      if (p == nullptr) continue;
      if (!p->is_resident()) {
        ++out;
        largest_out = std::max(largest_out, p->memory_size());
        continue;
      }
      memory += p->memory_size();
      largest = std::max(largest, p->memory_size());
    }
    EXPECT_LE(memory, capacity + Lru::shards_for(capacity) * Lru::BLOCK_SLOTS * largest);
    EXPECT_LE(memory, capacity * 5 / 4);
    // What stays of a page once it has left the cache is what a database larger than its
    // cache keeps per page: its record and its one fragment's place, a few dozen bytes.
    EXPECT_GT(out, static_cast<std::uint64_t>(pages) * 3 / 4);
    EXPECT_LE(largest_out, 128u);
  }
}

TEST(PageCache, PublishedNodesCarryTheHeadsOfTheirKeys) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto expect_indexed = [&](PageId pid, const char* step) {
    SCOPED_TRACE(step);
    auto nv = f.pc->get(pid, g);
    ASSERT_TRUE(nv && nv->has_value());
    const Node& n = (*nv)->node();
    ASSERT_TRUE((*nv)->heads()->covers(n.data.keys));
    for (std::size_t i = 0; i < n.data.keys.size(); ++i) {
      auto hit = n.leaf_pair_for_key(n.data.keys[i].as_ref(), (*nv)->heads());
      ASSERT_TRUE(hit);
      EXPECT_EQ(*hit->second, n.data.values[i]);
    }
  };
  auto [pid, view] = *f.pc->allocate(Update::node(leaf_with({{"a", "1"}, {"c", "3"}})), g);
  expect_indexed(pid, "allocate");
  view = *f.pc->link(pid, view, Link::set(key("b"), key("2")), g)->installed;
  expect_indexed(pid, "link");
  view = *f.pc->replace(pid, view, leaf_with({{"x", "9"}, {"y", "8"}, {"z", "7"}}), g)->installed;
  expect_indexed(pid, "replace");
  view = *f.pc->link(pid, view, Link::del(key("y")), g)->installed;
  ASSERT_TRUE(f.pc->page_out({pid}, g));
  expect_indexed(pid, "read back");
}

TEST(PageCache, PullErrorOnAnUnmovedPageIsReturnedAfterOneRead) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto [pid, view] = *f.pc->allocate(Update::node(leaf_with({{"a", "1"}})), g);
  ASSERT_TRUE(f.pc->page_out({pid}, g));
  f.log->fail_read = 5;
  auto r = f.pc->get(pid, g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error: injected failure");
  EXPECT_EQ(f.log->fail_read.load(), 4);  // one pull, then the remembered error
  f.log->fail_read = 0;
  EXPECT_TRUE(f.pc->get(pid, g)->has_value());
}

// A pointer that leads to another page's message (a damaged file) is corruption, not a stop.
TEST(PageCache, PullFindingAnotherPagesMessageIsCorruption) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto [a, va] = *f.pc->allocate(Update::node(leaf_with({{"a", "1"}})), g);
  auto [b, vb] = *f.pc->allocate(Update::node(leaf_with({{"b", "2"}})), g);
  const CacheInfo& other = vb->cache_infos.back();
  auto r = f.pc->pull(a, other.lsn, other.pointer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Corruption);
  EXPECT_TRUE(f.pc->pull(b, other.lsn, other.pointer));
}

TEST(PageCache, AFixUpLosingToAWriteReturnsTheWrittenPage) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto allocated = *f.pc->allocate(Update::node(leaf_with({{"a", "1"}})), g);
  PageId pid = allocated.first;
  PageView view = allocated.second;
  ASSERT_TRUE(f.pc->page_out({pid}, g));
  // While the read pulls the old fragments, another write installs a new node.
  f.log->before_next_read = [&] {
    Page* out = PageTable::load(view.read);
    auto w = f.pc->cas_page(pid, PageView{view.read, out}, Update::node(leaf_with({{"b", "2"}})), false, g);
    ASSERT_TRUE(w && w->is_installed());
  };
  auto r = f.pc->get(pid, g);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(contents((*r)->node()), (std::map<std::string, std::string>{{"b", "2"}}));
}

TEST(PageCache, AbsentPagesReadAsNone) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  EXPECT_FALSE(f.pc->get(1234, g)->has_value());  // empty slot
  f.pc->page_table().insert(f.pc->next_fresh_pid(), Page{}, g);  // a placeholder
  EXPECT_FALSE(f.pc->get(f.pc->next_fresh_pid(), g)->has_value());
}

TEST(PageCache, CleaningKeepsStampsAndContent) {
  CacheFixture f(1 << 20, 256);
  f.start();
  Guard g = pin();
  auto [pid, view] = *f.pc->allocate(Update::node(leaf_with({{"a", "1"}})), g);
  for (const char* k : {"b", "c", "d"}) view = *f.pc->link(pid, view, Link::set(key(k), key("x")), g)->installed;
  auto want = contents(view->as_node());
  std::uint64_t ts = view->last_ts();
  ASSERT_EQ(view->cache_infos.size(), 4u);
  // A segment holding none of its fragments: nothing is written.
  auto before = f.log->reserves.load();
  ASSERT_TRUE(f.pc->rewrite_page(pid, 1 << 30, g));
  EXPECT_EQ(f.log->reserves.load(), before);
  // The segment of its second fragment: one base fragment, same stamp and content.
  LogOffset seg = view->cache_infos[1].pointer.lid();
  ASSERT_TRUE(f.pc->rewrite_page(pid, seg, g));
  Page* now = PageTable::load(view.read);
  ASSERT_EQ(now->cache_infos.size(), 1u);
  EXPECT_EQ(now->last_ts(), ts);
  EXPECT_EQ(contents(now->as_node()), want);

  // META and the counter are rewritten as copies.
  auto meta = *f.pc->meta_view(g);
  ASSERT_TRUE(f.pc->rewrite_page(META_PAGE_ID, meta->cache_infos[0].pointer.lid(), g));
  EXPECT_NE(f.pc->meta_view(g)->entry, meta.entry);
  auto counter = *f.pc->counter_view(g);
  ASSERT_TRUE(f.pc->rewrite_page(COUNTER_PAGE_ID, counter.first->cache_infos[0].pointer.lid(), g));
  EXPECT_EQ(f.pc->counter_view(g)->second, 0u);

  // A freed page gets a new Free fragment and its id stays on the free list.
  auto [fpid, fview] = *f.pc->allocate(Update::node(Node()), g);
  {
    Guard u = Guard::unprotected();
    ASSERT_TRUE(f.pc->free(fpid, fview, u)->freed);
  }
  Page* freed = PageTable::load(fview.read);
  ASSERT_TRUE(f.pc->rewrite_page(fpid, freed->cache_infos[0].pointer.lid(), g));
  Page* refreed = PageTable::load(fview.read);
  EXPECT_NE(refreed, freed);
  EXPECT_TRUE(refreed->update()->is_free());
  EXPECT_EQ(f.pc->free_list()->top(), std::optional<PageId>(fpid));

  EXPECT_EQ(*f.pc->attempt_gc(), false);
  f.log->push_clean(pid, now->cache_infos[0].pointer.lid());
  EXPECT_EQ(*f.pc->attempt_gc(), true);
}

TEST(PageCache, BlobOnlyPagesArePointedAtTheSameBlob) {
  CacheFixture f;
  f.start();
  f.log->blob_threshold = 16;
  Guard g = pin();
  Node big = leaf_with({{"key", "a value long enough for a blob"}});
  auto [pid, view] = *f.pc->allocate(Update::node(big), g);
  ASSERT_TRUE(view->cache_infos[0].pointer.is_blob());
  Lsn blob = view->cache_infos[0].pointer.blob_lsn();
  ASSERT_TRUE(f.pc->page_out({pid}, g));
  ASSERT_TRUE(f.pc->rewrite_page(pid, view->cache_infos[0].pointer.lid(), g));
  Page* now = PageTable::load(view.read);
  ASSERT_EQ(now->cache_infos.size(), 1u);
  EXPECT_TRUE(now->cache_infos[0].pointer.is_blob());
  EXPECT_EQ(now->cache_infos[0].pointer.blob_lsn(), blob);
  EXPECT_NE(now->cache_infos[0].pointer.lid(), view->cache_infos[0].pointer.lid());
  EXPECT_EQ(now->last_ts(), view->last_ts());
  EXPECT_FALSE(now->is_resident());  // still paged out
  EXPECT_EQ((*f.pc->get(pid, g))->node(), big);
}

TEST(PageCache, MetaRootsAndRacingTreeCreation) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto missing = f.pc->meta_pid_for_name(bytes_of("t"), g);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Collection [116] does not exist");

  PageId winner[2];
  std::thread a([&] {
    Guard ga = pin();
    winner[0] = *meta::open_tree(*f.pc, bytes_of("tree"), ga);
  });
  std::thread b([&] {
    Guard gb = pin();
    winner[1] = *meta::open_tree(*f.pc, bytes_of("tree"), gb);
  });
  a.join();
  b.join();
  EXPECT_EQ(winner[0], winner[1]);
  EXPECT_EQ(*f.pc->meta_pid_for_name(bytes_of("tree"), g), winner[0]);
  auto root = f.pc->get(winner[0], g);
  ASSERT_TRUE(root && root->has_value());
  EXPECT_TRUE((*root)->node().data.is_index());

  auto stale = f.pc->set_meta_root(bytes_of("tree"), std::optional<PageId>(999), std::optional<PageId>(5), g);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->ok);
  EXPECT_EQ(stale->current, std::optional<PageId>(winner[0]));
  EXPECT_EQ(*f.pc->meta_pid_for_name(bytes_of("tree"), g), winner[0]);
  auto removed = f.pc->set_meta_root(bytes_of("tree"), winner[0], std::nullopt, g);
  ASSERT_TRUE(removed && removed->ok);
  EXPECT_FALSE(f.pc->meta_pid_for_name(bytes_of("tree"), g));
}

TEST(PageCache, RacingTreeCreationGivesTheLosersPagesBack) {
  // Interleave the race by hand: the loser's set_meta_root finds the winner's root.
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto leaf = *f.pc->allocate(Update::node(Node()), g);
  auto root = *f.pc->allocate(Update::node(Node::new_root(leaf.first)), g);
  ASSERT_TRUE(f.pc->set_meta_root(bytes_of("t"), std::nullopt, root.first, g)->ok);
  // Same as open_tree's losing branch.
  auto loser_leaf = *f.pc->allocate(Update::node(Node()), g);
  auto loser_root = *f.pc->allocate(Update::node(Node::new_root(loser_leaf.first)), g);
  EXPECT_FALSE(f.pc->set_meta_root(bytes_of("t"), std::nullopt, loser_root.first, g)->ok);
  {
    Guard u = Guard::unprotected();
    ASSERT_TRUE(f.pc->free(loser_root.first, loser_root.second, u)->freed);
    ASSERT_TRUE(f.pc->free(loser_leaf.first, loser_leaf.second, u)->freed);
  }
  EXPECT_EQ(f.pc->free_list()->size(), 2u);
  EXPECT_EQ(*meta::open_tree(*f.pc, bytes_of("t"), g), root.first);
}

TEST(PageCache, StartInstallsSnapshotPages) {
  CacheFixture f;
  // A previous run's META and counter messages, then a snapshot naming them, a
  // live node at 2 (not resident until read), an unknown id 3 and a freed id 4.
  FakeLog writer(f.starter.store, 1 << 16);
  Guard u = Guard::unprotected();
  Update meta = Update::meta(Meta{});
  Update counter = Update::counter(7);
  Update node = Update::node(leaf_with({{"k", "v"}}));
  auto rm = *writer.reserve(0, LogKind::Replace, &meta, u);
  auto rc = *writer.reserve(1, LogKind::Replace, &counter, u);
  auto rn = *writer.reserve(2, LogKind::Replace, &node, u);
  for (auto* r : {rm.get(), rc.get(), rn.get()}) ASSERT_TRUE(r->complete());
  auto frag = [](const std::unique_ptr<Reservation>& r) { return Frag{r->lsn(), r->pointer(), r->log_size()}; };
  f.starter.snapshot.pt = {PageState::present(frag(rm)), PageState::present(frag(rc)), PageState::present(frag(rn)),
                           PageState::uninitialized(), PageState::free(5, DiskPointer::inline_at(5))};
  f.start();
  Guard g = pin();
  EXPECT_EQ(f.pc->counter_view(g)->second, 7u);
  EXPECT_EQ(f.pc->next_fresh_pid(), 5u);
  Page* p2 = PageTable::load(f.pc->page_table().traverse(2, g));
  EXPECT_FALSE(p2->is_resident());
  EXPECT_EQ((*f.pc->get(2, g))->node(), node.as_node());
  EXPECT_FALSE(f.pc->get(3, g)->has_value());
  Page* p4 = PageTable::load(f.pc->page_table().traverse(4, g));
  EXPECT_TRUE(p4->update()->is_free());
  ASSERT_EQ(p4->cache_infos.size(), 1u);
  EXPECT_EQ(p4->cache_infos[0].log_size, 32u);
  EXPECT_EQ(f.pc->allocate(Update::node(Node()), g)->first, 4u);
  EXPECT_EQ(f.pc->allocate(Update::node(Node()), g)->first, 5u);

  CacheFixture broken;
  broken.starter.fail_recovery = Error::corruption();
  EXPECT_FALSE(PageCache::start(*broken.running, broken.starter));
}

TEST(PageCache, FailedAccountingAfterInstallBecomesTheGlobalError) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto [pid, view] = *f.pc->allocate(Update::node(Node()), g);
  f.log->fail_mark = 1;
  Lsn next = f.log->highest_reserved_lsn() + 1;
  auto out = f.pc->replace(pid, view, leaf_with({{"a", "1"}}), g);
  ASSERT_FALSE(out);
  EXPECT_EQ(f.log->state_of(next), FakeStore::State::Canceled);
  auto global = f.pc->config().global_error();
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().display(), "IO error: injected failure");

  // Reservation, completion and abort errors are returned as they are.
  CacheFixture h;
  h.start();
  auto [p2, v2] = *h.pc->allocate(Update::node(Node()), g);
  h.log->fail_reserve = 1;
  EXPECT_FALSE(h.pc->link(p2, v2, Link::set(key("a"), key("b")), g));
  h.log->fail_complete = 1;
  EXPECT_FALSE(h.pc->link(p2, v2, Link::set(key("a"), key("b")), g));
  EXPECT_TRUE(h.pc->config().global_error());
}

