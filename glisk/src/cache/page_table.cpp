/*
 * Builds page records and maps page ids to them through two levels of slot arrays. A record's
 * content lies either in the record's own block or in a separate allocation, and copying out,
 * destroying and measuring a record all depend on which. `traverse` finds a slot, creating its
 * leaf on demand, and `insert` or `cas` then publishes a record there with an atomic swap. Both
 * fill in the key heads before that swap, because readers share the record without a lock
 * afterwards. Slot words keep their low three bits apart from the pointer, so a word below 8 holds
 * no pointer.
 */
#include "cache/page_table.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "core/fatal.h"

namespace glisk {

std::uint64_t Page::log_size() const {
  std::uint64_t n = 0;
  for (const auto& ci : cache_infos) n += ci.log_size;
  return n;
}

namespace {
// What the allocator adds to each block, and to a shared cell its count and length.
constexpr std::uint64_t ALLOC_OVERHEAD = 16;
// A shared cell costs its count and length plus the allocator's share, so a 100-byte key kept out
// of line counts as 100 + 32 = 132 bytes.
constexpr std::uint64_t CELL_OVERHEAD = 16 + ALLOC_OVERHEAD;

std::uint64_t cell_bytes(const IVec& v) { return v.is_inline() ? 0 : v.size() + CELL_OVERHEAD; }

// Where a record made by `Page::resident` keeps its content in its own block.
constexpr std::size_t RESIDENT_OFFSET =
    (sizeof(Page) + alignof(Page::Resident) - 1) / alignof(Page::Resident) * alignof(Page::Resident);
}  // namespace

// Vectors are charged by capacity, not size, since reserved room takes memory too. The result is
// an estimate: the three node arrays are charged allocator overhead even when empty.
std::uint64_t Page::memory_size() const {
  std::uint64_t n = sizeof(Page) + ALLOC_OVERHEAD;
  if (cache_infos.capacity() != 0) n += cache_infos.capacity() * sizeof(CacheInfo) + ALLOC_OVERHEAD;
  if (resident_ == nullptr) return n;
  // Inline content shares the record's block, so it adds its size but no second allocator
  // overhead.
  n += sizeof(Resident) + (inline_ ? 0 : ALLOC_OVERHEAD) + resident_->heads.heap_bytes();
  if (!resident_->update.is_node()) return n;
  const Node& node = resident_->update.as_node();
  const Data& d = node.data;
  n += cell_bytes(node.lo) + cell_bytes(node.hi);
  n += (d.keys.capacity() + d.values.capacity()) * sizeof(IVec) + d.pointers.capacity() * sizeof(PageId) +
       3 * ALLOC_OVERHEAD;
  for (const IVec& k : d.keys) n += cell_bytes(k);
  for (const IVec& v : d.values) n += cell_bytes(v);
  return n;
}

// The block comes from plain `operator new`, which guarantees only the default alignment, hence
// the assertion.
std::unique_ptr<Page> Page::resident(Update u) {
  static_assert(alignof(Resident) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* block = ::operator new(RESIDENT_OFFSET + sizeof(Resident));
  Page* p = ::new (block) Page();
  try {
    p->resident_ = ::new (static_cast<char*>(block) + RESIDENT_OFFSET) Resident{std::move(u), KeyHeads()};
  } catch (...) {
    // `resident_` is still null here, so the destructor touches no content and only the block is
    // freed.
    delete p;
    throw;
  }
  p->inline_ = true;
  return std::unique_ptr<Page>(p);
}

// The source stays destructible either way: an inline one keeps its moved-from content, while a
// separate one gives up its pointer and is no longer resident.
Page::Page(Page&& o) noexcept : cache_infos(std::move(o.cache_infos)) {
  if (o.resident_ == nullptr) return;
  if (o.inline_) {
    // The content stays in the other record's block; this one gets its own.
    resident_ = new Resident(std::move(*o.resident_));
  } else {
    resident_ = std::exchange(o.resident_, nullptr);
  }
}

Page::~Page() {
  if (resident_ == nullptr) return;
  if (resident_->update.is_node()) resident_->update.as_node().prefetch_cells();
  if (inline_) {
    // Only the destructor runs, as the memory belongs to the record's block and goes with it.
    resident_->~Resident();
  } else {
    delete resident_;
  }
}

// Old heads describe the old keys, so they are dropped with them. Existing content is overwritten
// in place, which keeps `inline_` true to where it lies.
void Page::set_update(Update u) {
  if (resident_ != nullptr) {
    resident_->update = std::move(u);
    resident_->heads = KeyHeads();
  } else {
    resident_ = new Resident{std::move(u), KeyHeads()};
  }
}

const KeyHeads& Page::heads() const {
  static const KeyHeads none{};
  return resident_ != nullptr ? resident_->heads : none;
}

void Page::set_heads(KeyHeads h) {
  if (resident_ == nullptr) fatal("key heads set on a page that is not resident");
  resident_->heads = std::move(h);
}

// Heads already present are kept, so ones passed to `set_heads` before publishing spare a pass
// over the keys.
void Page::index_keys() {
  if (resident_ == nullptr || !resident_->update.is_node() || !resident_->heads.empty()) return;
  const Node& n = resident_->update.as_node();
  if (!n.data.keys.empty()) resident_->heads = KeyHeads(n.data.keys);
}

const Node& Page::as_node() const {
  if (resident_ == nullptr) fatal("called `Option::unwrap()` on a `None` value");
  return resident_->update.as_node();
}

void Page::fmt_debug(std::string& out) const {
  if (resident_ != nullptr) {
    out += format("Page {{ update: Some({:?}), cache_infos: {:?} }}", resident_->update, cache_infos);
  } else {
    out += format("Page {{ update: None, cache_infos: {:?} }}", cache_infos);
  }
}

void PageView::fmt_debug(std::string& out) const {
  out += format("PageView {{ read: {}, entry: {} }}", static_cast<const void*>(read), static_cast<const void*>(entry));
}

void NodeView::fmt_debug(std::string& out) const { out += format("NodeView({:?})", view); }

PageTable::PageTable() {
  // calloc leaves the pages untouched until used, so an idle table costs no memory.
  root_ = static_cast<PageSlot*>(std::calloc(std::size_t{1} << ROOT_BITS, sizeof(PageSlot)));
  if (root_ == nullptr) fatal("failed to allocate the page table root");
}

// Deletes the records directly, without an epoch guard, so no other thread may still be using the
// table.
PageTable::~PageTable() {
  // Ids are dense, so a walk could stop at the first gap; walking every slot costs
  // little (untouched zero pages) and frees records behind a gap as well.
  for (std::size_t r = 0; r < (std::size_t{1} << ROOT_BITS); ++r) {
    PageSlot leaf_word = std::atomic_ref<PageSlot>(root_[r]).load();
    if (leaf_word < 8) continue;
    auto* leaf = reinterpret_cast<PageSlot*>(leaf_word & ~PageSlot{7});
    for (std::size_t s = 0; s < (std::size_t{1} << LEAF_BITS); ++s) {
      PageSlot w = std::atomic_ref<PageSlot>(leaf[s]).load();
      if (w >= 8) delete reinterpret_cast<Page*>(w & ~PageSlot{7});
    }
    std::free(leaf);
  }
  std::free(root_);
}

// The high bits of the id pick the leaf and the low 18 the slot: id 600000 gives root slot 2 and
// leaf slot 600000 - 2 * 262144 = 75712. An installed leaf stays until the table is destroyed, so
// the returned pointer remains valid that long.
PageSlot* PageTable::traverse(PageId pid, const Guard&) {
  if (pid >= MAX_PID) GLISK_FATAL("trying to access key of {}, which is higher than 2 ^ {}", pid, 37);
  std::atomic_ref<PageSlot> root_slot(root_[pid >> LEAF_BITS]);
  PageSlot word = root_slot.load(std::memory_order_acquire);
  if (word < 8) {
    auto* fresh = static_cast<PageSlot*>(std::calloc(std::size_t{1} << LEAF_BITS, sizeof(PageSlot)));
    if (fresh == nullptr) fatal("failed to allocate a page table leaf");
    PageSlot expected = 0;
    if (root_slot.compare_exchange_strong(expected, reinterpret_cast<PageSlot>(fresh), std::memory_order_acq_rel)) {
      word = reinterpret_cast<PageSlot>(fresh);
    } else {
      std::free(fresh);
      // Another thread installed its leaf first; the failed exchange left that leaf's word in
      // `expected`.
      word = expected;
    }
  }
  auto* leaf = reinterpret_cast<PageSlot*>(word & ~PageSlot{7});
  return &leaf[pid & ((1ULL << LEAF_BITS) - 1)];
}

// The slot must be empty, and an occupied one is fatal. The table owns the heap record made here.
PageView PageTable::insert(PageId pid, Page page, const Guard& guard) {
  PageSlot* slot = traverse(pid, guard);
  auto* boxed = new Page(std::move(page));
  boxed->index_keys();
  PageSlot old = std::atomic_ref<PageSlot>(*slot).exchange(reinterpret_cast<PageSlot>(boxed));
  if (old >= 8) fatal("assertion failed: old.is_null()");
  return PageView{slot, boxed};
}

// On failure `desired` still belongs to the caller, and `current` may come back null. On success
// the replaced record is not freed here, since readers may still hold it.
bool PageTable::cas(PageSlot* slot, Page* expected, Page* desired, Page** current) {
  if (desired != nullptr) desired->index_keys();
  PageSlot exp = reinterpret_cast<PageSlot>(expected);
  if (std::atomic_ref<PageSlot>(*slot).compare_exchange_strong(exp, reinterpret_cast<PageSlot>(desired),
                                                               std::memory_order_seq_cst)) {
    return true;
  }
  *current = reinterpret_cast<Page*>(exp & ~PageSlot{7});
  return false;
}

// Leaves count even when all their slots are empty, because a mere lookup through `traverse`
// creates one.
std::size_t PageTable::leaf_count() const {
  std::size_t n = 0;
  for (std::size_t r = 0; r < (std::size_t{1} << ROOT_BITS); ++r) {
    if (std::atomic_ref<PageSlot>(root_[r]).load() >= 8) ++n;
  }
  return n;
}

}  // namespace glisk
