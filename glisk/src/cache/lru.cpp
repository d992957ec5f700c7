/*
 * Keeps an approximate least-recently-used order per shard and picks the pages that exceed its
 * byte budget. An access packs the page's local id and size class into one word and claims a slot
 * in the shard's filling block. The thread that replaces a full block pushes it on the `full`
 * stack, then tries the lock; with it, that thread replays all stacked records into the list and
 * collects the victims. Accesses in a block that is still filling have no effect yet.
 */
#include "cache/lru.h"

#include "core/fatal.h"

namespace glisk {

namespace {

struct Block {
  std::atomic<std::uint64_t> slots[Lru::BLOCK_SLOTS] = {};
  std::atomic<std::uint64_t> fill{0};
  Block* next = nullptr;
};

struct ListNode {
  std::uint64_t local;
  ListNode* newer = nullptr;
  ListNode* older = nullptr;
};

struct Entry {
  ListNode* node = nullptr;
  std::uint64_t size = 0;
};

// Low 56 bits hold the local id, the top 8 the size class. With 16 shards, pid 1000 of 3000 bytes
// goes to shard 8 as local id 62, class 12, and is accounted as 4096 bytes.
constexpr std::uint64_t LOCAL_MASK = (1ULL << 56) - 1;

}  // namespace

struct Lru::Shard {
  std::atomic<Block*> filling{new Block};
  std::atomic<Block*> full{nullptr};
  std::atomic<bool> lock{false};
  // Guarded by `lock`.
  std::vector<Entry> entries;
  ListNode* head = nullptr;  // least recently used
  ListNode* tail = nullptr;  // most recently used
  std::size_t count = 0;
  std::uint64_t capacity = 0;
  std::uint64_t size = 0;
  std::size_t shard_count = 0;

  // Frees only blocks still filling or stacked; drained ones were already handed to a guard.
  ~Shard() {
    delete filling.load();
    for (Block* b = full.load(); b != nullptr;) {
      Block* n = b->next;
      delete b;
      b = n;
    }
    for (ListNode* n = head; n != nullptr;) {
      ListNode* x = n->newer;
      delete n;
      n = x;
    }
  }

  void unlink(ListNode* n) {
    if (n->older) n->older->newer = n->newer;
    if (n->newer) n->newer->older = n->older;
    if (head == n) head = n->newer;
    if (tail == n) tail = n->older;
    n->newer = n->older = nullptr;
  }
  void append(ListNode* n) {
    n->older = tail;
    n->newer = nullptr;
    if (tail) tail->newer = n;
    tail = n;
    if (head == nullptr) head = n;
  }

  void apply(std::uint64_t record, std::size_t shard_no, std::vector<PageId>& out) {
    std::uint64_t local = record & LOCAL_MASK;
    std::uint64_t accounted = 1ULL << (record >> 56);
    if (entries.size() < local + 1) entries.resize(local + 1);
    Entry& e = entries[local];
    // Swaps the page's previous charge for the new one, so repeated accesses don't add up; an
    // untracked page has a charge of 0.
    size = size - e.size + accounted;
    e.size = accounted;
    if (e.node != nullptr) {
      if (e.node != tail) {
        unlink(e.node);
        append(e.node);
      }
    } else {
      ++count;
      e.node = new ListNode{local};
      append(e.node);
    }
    // The accessed page is at the tail and victims come from the head, so stopping at one entry
    // keeps that page even if it alone exceeds the capacity.
    while (size > capacity && count != 1) {
      ListNode* victim = head;
      unlink(victim);
      --count;
      Entry& ve = entries[victim->local];
      ve.node = nullptr;
      size -= ve.size;
      // The page's next access must add its whole size again, not a difference.
      ve.size = 0;
      out.push_back(victim->local * shard_count + shard_no);
      delete victim;
    }
  }
};

// One shard takes 4 * 64 * 4096 bytes, or 1 MiB: a 5 MiB cache gets 4 shards, since 8 would need 8
// MiB.
std::size_t Lru::shards_for(std::uint64_t cache_capacity) {
  constexpr std::uint64_t per_shard = 4 * BLOCK_SLOTS * SHARD_PAGE_BYTES;
  std::size_t n = 1;
  while (n < MAX_SHARDS && (n * 2) * per_shard <= cache_capacity) n *= 2;
  return n;
}

Lru::Lru(std::uint64_t cache_capacity, std::size_t shards) {
  if (cache_capacity < 256) fatal("Please configure the cache capacity to be at least 256 bytes");
  GLISK_ASSERT(shards != 0 && shards <= MAX_SHARDS && (shards & (shards - 1)) == 0,
               "the shard count {} is not a power of two up to {}", shards, MAX_SHARDS);
  std::uint64_t cap = cache_capacity / shards;
  GLISK_ASSERT(cap != 0, "shard capacity must be non-zero");
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<Shard>());
    shards_.back()->capacity = cap;
    shards_.back()->shard_count = shards;
  }
}

Lru::~Lru() = default;

// Rounds the base-2 logarithm up: 4096 gives 12, 4097 gives 13.
std::uint8_t Lru::size_class(std::uint64_t size) {
  if (size < 2) return 0;
  std::uint8_t c = 0;
  while (c < 64 && (1ULL << c) < size) ++c;
  return c;
}

std::vector<PageId> Lru::accessed(PageId pid, std::uint64_t size, const Guard& guard) {
  const std::size_t shards = shards_.size();
  std::size_t shard_no = pid % shards;
  Shard& sh = *shards_[shard_no];
  std::uint64_t record = ((pid / shards) & LOCAL_MASK) | (std::uint64_t{size_class(size)} << 56);
  // 0 marks an unwritten slot; a drainer would wait for it for ever.
  GLISK_ASSERT(record != 0, "page access of pid {} reported with size {}", pid, size);

  Block* b = sh.filling.load(std::memory_order_acquire);
  // Each caller gets a different index; 64 or more means the block is full and the slot must be
  // sought in its successor.
  std::uint64_t i = b->fill.fetch_add(1);
  if (i < BLOCK_SLOTS) {
    b->slots[i].store(record, std::memory_order_release);
    return {};
  }
  bool pushed = false;
  for (;;) {
    auto* fresh = new Block;
    Block* expected = b;
    // One thread wins this swap for a given block, so the block is stacked once; losers drop their
    // spare and retry on the current block.
    if (sh.filling.compare_exchange_strong(expected, fresh)) {
      Block* top = sh.full.load();
      do {
        b->next = top;
      } while (!sh.full.compare_exchange_weak(top, b));
      pushed = true;
    } else {
      delete fresh;
    }
    b = sh.filling.load(std::memory_order_acquire);
    i = b->fill.fetch_add(1);
    if (i < BLOCK_SLOTS) {
      b->slots[i].store(record, std::memory_order_release);
      break;
    }
  }
  if (!pushed) return {};
  bool expected_lock = false;
  // Nobody waits here: if another thread is draining, the stacked block stays for a later drain.
  if (!sh.lock.compare_exchange_strong(expected_lock, true, std::memory_order_acquire)) return {};
  std::vector<PageId> out;
  Block* stack = sh.full.exchange(nullptr);
  for (Block* blk = stack; blk != nullptr;) {
    Block* next_blk = blk->next;
    for (std::size_t s = 0; s < BLOCK_SLOTS; ++s) {
      std::uint64_t r;
      // A slot may be claimed but not yet stored, so wait for its nonzero record.
      while ((r = blk->slots[s].load(std::memory_order_acquire)) == 0) {
      }
      sh.apply(r, shard_no, out);
    }
    // Other threads may still bump the fill counter of a block they loaded just
    // before it was replaced, so the block outlives every guard that could see it.
    guard.defer_delete(blk);
    blk = next_blk;
  }
  if (!sh.lock.exchange(false, std::memory_order_release)) fatal("assertion failed: self.mu.lock.swap(false, Release)");
  return out;
}

std::uint64_t Lru::shard_capacity() const { return shards_[0]->capacity; }
std::uint64_t Lru::shard_size(std::size_t shard) const { return shards_[shard]->size; }
std::size_t Lru::shard_count_tracked(std::size_t shard) const { return shards_[shard]->count; }

}  // namespace glisk
