// glisk page table: a lock-free two-level radix table (2^19 root slots of 2^18-slot
// leaves, ids below 2^37) from page id to the current immutable `Page` record.
// Records are replaced by compare-and-swap and reclaimed through the epoch guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/epoch.h"
#include "core/update.h"
#include "log/cache_info.h"

namespace glisk {

struct Page {
  // What only a resident page holds, behind a pointer: a paged-out record, of which a
  // database much larger than its cache keeps one per page, is then only a few words and its
  // fragment list (it was the whole resident layout, about 380 bytes).
  struct Resident {
    Update update;
    // Heads of the node's keys, filled in as the record is published (they never change
    // after that), so that searches of the node read few cache lines.
    KeyHeads heads;
  };

  std::vector<CacheInfo> cache_infos;

  Page() = default;
  Page(Page&& o) noexcept;
  Page& operator=(Page&&) = delete;
  // Starts loading the counts of the node's shared cells before the members go, so that the
  // releases do not wait for them one by one.
  ~Page();

  // A resident record whose content shares its allocation, so that a search reads the
  // record and its node's key heads from neighbouring lines, as when they were one object.
  static std::unique_ptr<Page> resident(Update u);
  // A record may be followed by its content in one block, which the unsized delete frees.
  static void* operator new(std::size_t n) { return ::operator new(n); }
  static void operator delete(void* p) noexcept { ::operator delete(p); }

  // Fills the heads from the node held, if any and not done yet.
  void index_keys();

  bool is_resident() const { return resident_ != nullptr; }
  // The page's content when resident, else null.
  const Update* update() const { return resident_ != nullptr ? &resident_->update : nullptr; }
  Update* update_mut() { return resident_ != nullptr ? &resident_->update : nullptr; }
  // Makes the page resident with this content and no key heads yet.
  void set_update(Update u);
  // The resident node's key heads (empty ones for a page not resident).
  const KeyHeads& heads() const;
  // Only for a resident page.
  void set_heads(KeyHeads h);

  std::uint64_t last_ts() const { return cache_infos.empty() ? 0 : cache_infos.back().ts; }
  std::uint64_t log_size() const;
  // The bytes the record keeps in memory: itself, its fragment list, and the resident
  // node's arrays, key heads and the cells of its longer keys and values.
  std::uint64_t memory_size() const;
  const Node& as_node() const;
  void fmt_debug(std::string& out) const;

 private:
  Resident* resident_ = nullptr;
  // Whether `resident_` lies in this record's own block (made by `resident`).
  bool inline_ = false;
};

// One leaf slot of the table.
using PageSlot = std::uintptr_t;

// What a reader saw: the slot and the record loaded from it. Valid only while the
// guard under which it was read is held.
struct PageView {
  PageSlot* read = nullptr;
  Page* entry = nullptr;

  const Page& page() const { return *entry; }
  const Page* operator->() const { return entry; }
  void fmt_debug(std::string& out) const;
};

// A view known to hold a resident Node.
struct NodeView {
  PageView view;
  const Node& node() const { return view.entry->as_node(); }
  const Node* operator->() const { return &node(); }
  const KeyHeads* heads() const { return &view.entry->heads(); }
  void fmt_debug(std::string& out) const;
};

class PageTable {
 public:
  static constexpr unsigned ROOT_BITS = 19;
  static constexpr unsigned LEAF_BITS = 18;
  static constexpr std::uint64_t MAX_PID = 1ULL << (ROOT_BITS + LEAF_BITS);

  PageTable();
  PageTable(const PageTable&) = delete;
  ~PageTable();

  // The leaf slot for the id, creating its leaf when needed. Fatal at 2^37 and above.
  PageSlot* traverse(PageId pid, const Guard& guard);
  // Stores a new record into an empty slot. Both publishing steps index the record's keys.
  PageView insert(PageId pid, Page page, const Guard& guard);

  static Page* load(PageSlot* slot) {
    return reinterpret_cast<Page*>(std::atomic_ref<PageSlot>(*slot).load(std::memory_order_seq_cst) & ~PageSlot{7});
  }
  // Swaps expected -> desired; on failure returns the current record.
  static bool cas(PageSlot* slot, Page* expected, Page* desired, Page** current);

  // Number of leaves created so far (for tests).
  std::size_t leaf_count() const;

 private:
  PageSlot* root_;
};

}  // namespace glisk
