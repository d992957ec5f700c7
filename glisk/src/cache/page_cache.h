// glisk page cache: every page of an open database (tree nodes, META at pid 0, the
// id counter at pid 1) in a lock-free page table, each change logged through the
// `Log` seam before its compare-and-swap install. Reads rebuild paged-out pages
// from their fragments; the tracker pages out what exceeds the cache budget;
// cleaning moves pages out of draining segments.
//
//   GLISK_TRY_ASSIGN(auto pc, PageCache::start(running_config, log_starter));
//   Guard g = pin();
//   GLISK_TRY_ASSIGN(auto [pid, view], pc->allocate(Update::node(Node()), g));
//   GLISK_TRY_ASSIGN(auto out, pc->link(pid, view, Link::set(k, v), g));
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/free_list.h"
#include "cache/log_port.h"
#include "cache/lru.h"
#include "cache/page_table.h"
#include "core/config.h"

namespace glisk {

// Installed (the new view), or lost (the current view and the caller's content back).
template <class T>
struct WriteOutcome {
  std::optional<PageView> installed;
  std::optional<std::pair<PageView, T>> lost;

  bool is_installed() const { return installed.has_value(); }
  static WriteOutcome make_installed(PageView v) { return WriteOutcome{v, std::nullopt}; }
  static WriteOutcome make_lost(PageView cur, T content) {
    return WriteOutcome{std::nullopt, std::make_pair(cur, std::move(content))};
  }
};

struct FreeOutcome {
  bool freed = false;
  std::optional<PageView> current;  // when lost
};

// set_meta_root: success, or the root currently stored.
struct MetaRootOutcome {
  bool ok = false;
  std::optional<PageId> current;
};

// A read that must not wait (one on an event-loop thread) runs inside a MemoryOnlyRead:
// every step that would go to the log instead (a pull from disk, a logged change such as
// finishing a split met on the way) fails, and the scope remembers it so that the caller
// can redo the read where waiting is allowed.
class MemoryOnlyRead {
 public:
  MemoryOnlyRead() noexcept;
  ~MemoryOnlyRead();
  MemoryOnlyRead(const MemoryOnlyRead&) = delete;
  MemoryOnlyRead& operator=(const MemoryOnlyRead&) = delete;
  // A step was refused: the read's outcome says nothing.
  bool refused() const noexcept;
  // Ok outside such a scope; inside it, marks the scope and fails.
  static Result<void> check();

 private:
  bool prev_active_;
  bool prev_refused_;
};

class PageCache {
 public:
  static Result<std::shared_ptr<PageCache>> start(RunningConfig config, cache::LogStarter& starter);
  PageCache(const PageCache&) = delete;
  ~PageCache();

  Result<std::uint64_t> flush();

  Result<PageView> meta_view(const Guard& guard);
  Result<std::pair<PageView, std::uint64_t>> counter_view(const Guard& guard);
  Result<PageId> meta_pid_for_name(std::span<const std::uint8_t> name, const Guard& guard);
  Result<MetaRootOutcome> set_meta_root(std::span<const std::uint8_t> name, std::optional<PageId> old_root,
                                        std::optional<PageId> new_root, const Guard& guard);

  // `heads`, when not empty, are the key heads of the node installed (made from those of
  // the node it was made from), so that the install does not read every key again.
  Result<WriteOutcome<Update>> cas_page(PageId pid, PageView expected, Update update, bool is_rewrite,
                                        const Guard& guard, KeyHeads heads = {});
  Result<WriteOutcome<Node>> replace(PageId pid, PageView expected, Node node, const Guard& guard);
  Result<WriteOutcome<Link>> link(PageId pid, PageView expected, Link link, const Guard& guard);
  Result<std::pair<PageId, PageView>> allocate(Update initial, const Guard& guard);
  Result<FreeOutcome> free(PageId pid, PageView expected, const Guard& guard);

  Result<std::optional<NodeView>> get(PageId pid, const Guard& guard);
  Result<Update> pull(PageId pid, Lsn lsn, DiskPointer pointer);
  Result<void> page_out(std::vector<PageId> pids, const Guard& guard);

  Result<void> rewrite_page(PageId pid, LogOffset segment_offset, const Guard& guard);
  Result<bool> attempt_gc();

  const RunningConfig& config() const { return config_; }
  cache::Log& log() { return *log_; }
  const std::shared_ptr<FreeList>& free_list() const { return free_; }
  PageId next_fresh_pid() const;
  PageTable& page_table() { return page_table_; }
  void fmt_debug(std::string& out) const;

 private:
  PageCache(RunningConfig config, std::unique_ptr<cache::Log> log);
  Result<void> report_access(PageId pid, const Page& page, const Guard& guard);
  Result<void> report_read(PageId pid, const Page& page, const Guard& guard);
  // After a successful swap of `old` for `fresh`: accounting, completion, access report.
  Result<void> finish_replacement(PageId pid, std::unique_ptr<cache::Reservation> res, Page* old, Page* fresh,
                                  const Guard& guard);
  // Moves one page out of a draining segment, if one waits; a failure is logged, not returned.
  void clean_one(const Guard& guard);
  Result<std::optional<NodeView>> get_inner(PageId pid, const Guard& guard);
  // The answer for a record already in memory (absent, free or resident); none when the
  // page has to be pulled.
  std::optional<Result<std::optional<NodeView>>> in_memory(PageId pid, PageSlot* slot, Page* p, const Guard& guard);
  // The page from its fragments on disk, installed unless a write came first.
  Result<std::optional<NodeView>> pull_node(PageId pid, const Guard& guard);

  RunningConfig config_;
  PageTable page_table_;
  mutable std::mutex next_fresh_pid_mu_;
  PageId next_fresh_pid_ = 0;
  std::shared_ptr<FreeList> free_;
  std::unique_ptr<cache::Log> log_;
  Lru lru_;
};

namespace meta {
// The root page of the named tree, creating the tree (an index root over an empty
// leaf) when it does not exist yet. The tree handle itself belongs to the tree layer.
Result<PageId> open_tree(PageCache& pc, std::span<const std::uint8_t> name, const Guard& guard);
}  // namespace meta

}  // namespace glisk
