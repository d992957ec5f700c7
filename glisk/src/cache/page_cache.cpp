#include "cache/page_cache.h"

#include "core/concurrency.h"
#include "core/fatal.h"
#include "core/logging.h"

namespace glisk {

using cache::LogRead;
using cache::Reservation;

namespace {
constexpr std::string_view TARGET = "glisk::pagecache";

LogKind log_kind_of(const Update& u) {
  switch (u.kind()) {
    case Update::Kind::Link: return LogKind::Link;
    case Update::Kind::Free: return LogKind::Free;
    default: return LogKind::Replace;
  }
}

bool is_reserved(PageId pid) { return pid == META_PAGE_ID || pid == COUNTER_PAGE_ID || pid == BATCH_MANIFEST_PAGE_ID; }

CacheInfo info_from(const Reservation& r, std::uint64_t ts) {
  return CacheInfo{ts, r.lsn(), r.pointer(), r.log_size()};
}
struct MemoryOnlyState {
  bool active = false;
  bool refused = false;
};
MemoryOnlyState& memory_only() {
  thread_local MemoryOnlyState st;
  return st;
}
}  // namespace

MemoryOnlyRead::MemoryOnlyRead() noexcept
    : prev_active_(memory_only().active), prev_refused_(memory_only().refused) {
  memory_only() = MemoryOnlyState{true, false};
}

MemoryOnlyRead::~MemoryOnlyRead() { memory_only() = MemoryOnlyState{prev_active_, prev_refused_}; }

bool MemoryOnlyRead::refused() const noexcept { return memory_only().refused; }

Result<void> MemoryOnlyRead::check() {
  MemoryOnlyState& st = memory_only();
  if (!st.active) return ok();
  st.refused = true;
  return Error::unsupported("this read would have to wait for the log");
}

PageCache::PageCache(RunningConfig config, std::unique_ptr<cache::Log> log)
    : config_(std::move(config)), free_(std::make_shared<FreeList>()), log_(std::move(log)), lru_(config_->cache_capacity) {}

PageCache::~PageCache() {
  // The log goes first (its shutdown flushes); the table then frees every record.
  log_.reset();
}

PageId PageCache::next_fresh_pid() const {
  std::lock_guard lock(next_fresh_pid_mu_);
  return next_fresh_pid_;
}

void PageCache::fmt_debug(std::string& out) const {
  out += format("PageCache {{ max: {} free: {:?} }}\n", next_fresh_pid(), *free_);
}

// ---- start-up and META ----

Result<std::shared_ptr<PageCache>> PageCache::start(RunningConfig config, cache::LogStarter& starter) {
  GLISK_TRACE(TARGET, "starting pagecache");
  {
    Guard g = pin();
    config.reset_global_error(g);
  }
  GLISK_TRY_ASSIGN(Snapshot snapshot, starter.recover_snapshot(config));
  // Recovery accepted the folder: what the open left for now goes in before the log writes.
  GLISK_TRY(config.complete_directory());
  GLISK_TRY_ASSIGN(std::unique_ptr<cache::Log> log, starter.start(config, snapshot));
  std::shared_ptr<PageCache> pc(new PageCache(std::move(config), std::move(log)));

  GLISK_DEBUG(TARGET, "load_snapshot loading pages from 0..{}", snapshot.pt.size());
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    Guard guard = pin();
    const PageState& state = snapshot.pt[pid];
    GLISK_TRACE(TARGET, "load_snapshot pid {} {:?}", pid, state);
    Page page;
    if (state.is_present()) {
      page.cache_infos.push_back(CacheInfo{0, state.base.lsn, state.base.pointer, state.base.size});
      for (const auto& f : state.frags) page.cache_infos.push_back(CacheInfo{0, f.lsn, f.pointer, f.size});
    } else if (state.is_free()) {
      GLISK_TRACE(TARGET, "load_snapshot freeing pid {}", pid);
      page.cache_infos.push_back(CacheInfo{0, state.base.lsn, state.base.pointer, 32});
      pc->free_->push(pid);
    }
    // An id recovery knows nothing about gets a placeholder record: the table stays
    // dense, `get` sees no page, and the id is never handed out again.
    GLISK_TRACE(TARGET, "installing page for pid {}", pid);
    if (pid == META_PAGE_ID || pid == COUNTER_PAGE_ID) {
      if (page.cache_infos.empty()) GLISK_FATAL("reserved pid {} has no fragment in the snapshot", pid);
      GLISK_TRY_ASSIGN(Update u, pc->pull(pid, page.cache_infos[0].lsn, page.cache_infos[0].pointer));
      page.set_update(std::move(u));
    } else if (state.is_free()) {
      page.set_update(Update::free());
    }
    pc->page_table_.insert(pid, std::move(page), guard);
  }
  {
    std::lock_guard lock(pc->next_fresh_pid_mu_);
    pc->next_fresh_pid_ = snapshot.pt.size();
  }
  {
    Guard guard = pin();
    auto meta = pc->meta_view(guard);
    if (!meta) {
      if (meta.error().kind() != Error::Kind::ReportableBug) return std::move(meta).error();
      GLISK_TRY_ASSIGN(auto alloc, pc->allocate(Update::meta(Meta{}), guard));
      if (alloc.first != META_PAGE_ID)
        GLISK_FATAL("we expect the meta page to have pid {}, but it had pid {} instead", META_PAGE_ID, alloc.first);
    }
    auto counter = pc->counter_view(guard);
    if (!counter) {
      if (counter.error().kind() != Error::Kind::ReportableBug) return std::move(counter).error();
      GLISK_TRY_ASSIGN(auto alloc, pc->allocate(Update::counter(0), guard));
      if (alloc.first != COUNTER_PAGE_ID)
        GLISK_FATAL("we expect the counter to have pid {}, but it had pid {} instead", COUNTER_PAGE_ID, alloc.first);
    }
    GLISK_TRY(pc->counter_view(guard));
  }
  GLISK_TRACE(TARGET, "pagecache started");
  return pc;
}

Result<std::uint64_t> PageCache::flush() { return log_->flush(); }

Result<PageView> PageCache::meta_view(const Guard& guard) {
  GLISK_TRACE(TARGET, "getting page iter for META");
  PageSlot* slot = page_table_.traverse(META_PAGE_ID, guard);
  Page* p = PageTable::load(slot);
  if (p == nullptr || !p->update()) {
    return Error::reportable_bug("failed to retrieve META page which should always be present");
  }
  return PageView{slot, p};
}

Result<std::pair<PageView, std::uint64_t>> PageCache::counter_view(const Guard& guard) {
  GLISK_TRACE(TARGET, "getting page iter for idgen");
  PageSlot* slot = page_table_.traverse(COUNTER_PAGE_ID, guard);
  Page* p = PageTable::load(slot);
  if (p == nullptr || !p->update()) {
    return Error::reportable_bug("failed to retrieve counter page which should always be present");
  }
  return std::make_pair(PageView{slot, p}, p->update()->as_counter());
}

Result<PageId> PageCache::meta_pid_for_name(std::span<const std::uint8_t> name, const Guard& guard) {
  GLISK_TRY_ASSIGN(PageView view, meta_view(guard));
  IVec key = IVec::from_slice(name);
  auto root = view->update()->as_meta().get_root(key);
  if (!root) return Error::collection_not_found(std::move(key));
  return *root;
}

Result<MetaRootOutcome> PageCache::set_meta_root(std::span<const std::uint8_t> name, std::optional<PageId> old_root,
                                                 std::optional<PageId> new_root, const Guard& guard) {
  IVec key = IVec::from_slice(name);
  for (;;) {
    GLISK_TRY_ASSIGN(PageView view, meta_view(guard));
    const Meta& meta = view->update()->as_meta();
    std::optional<PageId> cur = meta.get_root(key);
    if (cur != old_root) return MetaRootOutcome{false, cur};
    Meta copy = meta;
    if (new_root) {
      copy.inner[key] = *new_root;
    } else {
      copy.inner.erase(key);
    }
    GLISK_TRY_ASSIGN(auto out, cas_page(META_PAGE_ID, view, Update::meta(std::move(copy)), false, guard));
    if (out.is_installed()) return MetaRootOutcome{true, new_root};
    if (!out.lost) {
      return Error::reportable_bug(
          "replacing the META page has failed because the pagecache does not think it currently exists.");
    }
  }
}

Result<PageId> meta::open_tree(PageCache& pc, std::span<const std::uint8_t> name, const Guard& guard) {
  for (;;) {
    auto existing = pc.meta_pid_for_name(name, guard);
    if (existing) return *existing;
    if (existing.error().kind() != Error::Kind::CollectionNotFound) return std::move(existing).error();

    IVec name_ivec = IVec::from_slice(name);
    GLISK_TRY_ASSIGN(auto leaf, pc.allocate(Update::node(Node()), guard));
    GLISK_TRACE("glisk::meta", "allocated pid {} for leaf in new_tree for namespace {:?}", leaf.first, name_ivec);
    GLISK_TRY_ASSIGN(auto root, pc.allocate(Update::node(Node::new_root(leaf.first)), guard));
    GLISK_DEBUG("glisk::meta", "allocated pid {} for root of new_tree {:?}", root.first, name_ivec);
    GLISK_TRY_ASSIGN(MetaRootOutcome set, pc.set_meta_root(name, std::nullopt, root.first, guard));
    if (set.ok) return root.first;
    // Another thread created the tree first: give both pages back and read its root.
    for (auto* alloc : {&root, &leaf}) {
      GLISK_TRY_ASSIGN(FreeOutcome f, pc.free(alloc->first, alloc->second, guard));
      if (!f.freed) fatal("could not free allocated page");
    }
  }
}

// ---- writes ----

Result<void> PageCache::report_access(PageId pid, const Page& page, const Guard& guard) {
  // The budget bounds memory: a node in memory takes a few times the bytes of its fragments
  // on disk, so counting those let the resident pages grow well past the cache capacity.
  std::vector<PageId> out = lru_.accessed(pid, page.memory_size(), guard);
  GLISK_TRACE(TARGET, "accessed pid {} -> paging out pids {:?}", pid, out);
  if (!out.empty()) GLISK_TRY(page_out(std::move(out), guard));
  return ok();
}

// A read of a page already in memory only refreshes its recency, so one read in
// READ_SAMPLE per thread is reported: every read would write the shard's shared block
// counter, the cache line all readers of a hot page (the root first) then fight over.
// One in eight still kept the root's shard line moving between the cores of a 15-thread
// read load; a hot page is read so often that one in 32 still keeps it recent.
// Pages read in from disk and every write are still reported each time, so sizes stay
// exact and nothing in memory goes untracked.
Result<void> PageCache::report_read(PageId pid, const Page& page, const Guard& guard) {
  static constexpr unsigned READ_SAMPLE = 32;
  thread_local unsigned reads = 0;
  if (++reads % READ_SAMPLE != 0) return ok();
  return report_access(pid, page, guard);
}

Result<void> PageCache::finish_replacement(PageId pid, std::unique_ptr<Reservation> res, Page* old, Page* fresh,
                                           const Guard& guard) {
  auto marked = log_->queue_replace_mark(pid, res->lsn(), old->cache_infos, fresh->cache_infos.back(), guard);
  guard.defer_delete(old);
  if (!marked) {
    // The page table now holds a change the log will cancel; writes built on it
    // would be replayed onto the old content after a restart. Refuse them all.
    config_.set_global_error(marked.error());
    res.reset();
    return std::move(marked).error();
  }
  GLISK_TRY(res->complete());
  return report_access(pid, *fresh, guard);
}

Result<WriteOutcome<Update>> PageCache::cas_page(PageId pid, PageView expected, Update update, bool is_rewrite,
                                                 const Guard& guard, KeyHeads heads) {
  std::uint64_t last = expected->last_ts();
  GLISK_TRACE(TARGET, "cas_page called on pid {} to {:?} with old ts {:?}", pid, update, last);
  GLISK_TRY(MemoryOnlyRead::check());
  LogKind kind = log_kind_of(update);
  if (kind == LogKind::Link) GLISK_FATAL("non-replacement used in cas_page: {:?}", update);
  GLISK_TRACE(TARGET, "cas_page on pid {} has log kind: {}", pid, log_kind_name(kind));
  auto fresh = Page::resident(std::move(update));
  fresh->set_heads(std::move(heads));
  for (;;) {
    const Update* item = fresh->update()->is_free() ? nullptr : fresh->update();
    GLISK_TRY_ASSIGN(std::unique_ptr<Reservation> res, log_->reserve(pid, kind, item, guard));
    CacheInfo ci = info_from(*res, is_rewrite ? last : last + 1);
    fresh->cache_infos = {ci};
    Page* cur = nullptr;
    Page* raw = fresh.get();
    if (PageTable::cas(expected.read, expected.entry, raw, &cur)) {
      fresh.release();
      GLISK_TRACE(TARGET, "cas_page succeeded on pid {}", pid);
      GLISK_TRY(finish_replacement(pid, std::move(res), expected.entry, raw, guard));
      return WriteOutcome<Update>::make_installed(PageView{expected.read, raw});
    }
    GLISK_TRACE(TARGET, "cas_page failed on pid {}", pid);
    GLISK_TRY(res->abort());
    if (cur->last_ts() == expected->last_ts() && !is_rewrite) {
      GLISK_TRACE(TARGET, "retrying CAS on pid {} with same ts of {}", pid, cur->last_ts());
      expected.entry = cur;
      last = cur->last_ts();
      continue;
    }
    Update back = std::move(*fresh->update_mut());
    return WriteOutcome<Update>::make_lost(PageView{expected.read, cur}, std::move(back));
  }
}

Result<WriteOutcome<Node>> PageCache::replace(PageId pid, PageView expected, Node node, const Guard& guard) {
  GLISK_TRACE(TARGET, "replacing pid {} with {:?}", pid, node);
  GLISK_TRY_ASSIGN(auto out, cas_page(pid, expected, Update::node(std::move(node)), false, guard));
  clean_one(guard);
  if (out.is_installed()) return WriteOutcome<Node>::make_installed(*out.installed);
  if (!out.lost || !out.lost->second.is_node()) GLISK_FATAL("replace lost with an unexpected update");
  return WriteOutcome<Node>::make_lost(out.lost->first, std::move(out.lost->second.as_node_mut()));
}

void PageCache::clean_one(const Guard& guard) {
  auto target = log_->clean_pop();
  if (!target) return;
  // The write that gave the cleaning its turn is installed already: whatever happens here is
  // not that write's outcome. A page that could not be moved stays in its segment, which then
  // waits for the page's next write to drain.
  try {
    auto moved = rewrite_page(target->first, target->second, guard);
    if (!moved) GLISK_ERROR(TARGET, "failed to move pid {} out of a draining segment: {}", target->first, moved.error());
  } catch (const std::exception& e) {
    GLISK_ERROR(TARGET, "failed to move pid {} out of a draining segment: {}", target->first, e.what());
  }
}

Result<WriteOutcome<Link>> PageCache::link(PageId pid, PageView expected, Link l, const Guard& guard) {
  GLISK_TRACE(TARGET, "linking pid {} with {:?}", pid, l);
  GLISK_TRY(MemoryOnlyRead::check());
  if (expected->cache_infos.size() > 9) {
    Node copy = expected->as_node().with_link(l);
    GLISK_TRY_ASSIGN(auto out, replace(pid, expected, std::move(copy), guard));
    if (out.is_installed()) return WriteOutcome<Link>::make_installed(*out.installed);
    return WriteOutcome<Link>::make_lost(out.lost->first, std::move(l));
  }
  // The new record shares the entries it keeps with the one it replaces, uncounted: the old
  // record is reclaimed only after the new one is in place, so the counts pass from one to
  // the other instead of being raised for the copy and dropped again for the old record,
  // one cell at a time. Until the install they are the old record's: any way out but the
  // install counts them for the copy first.
  struct Unsettled {
    Page* page;
    LinkEdit edit;
    void settle() {
      if (!edit.shared) return;
      page->update_mut()->as_node_mut().count_kept(edit);
      edit.shared = false;
    }
    ~Unsettled() { settle(); }
  };
  LinkEdit edit;
  const Node& source = expected->as_node();
  auto fresh = Page::resident(Update::node(source.with_link(l, &edit, &expected->heads())));
  Unsettled unsettled{fresh.get(), edit};
  // The copy's key heads are the source's with the one edit, when the source has them. A
  // separator's link carries the full key, stored without the node's prefix.
  // A separator shorter than the prefix has no stored form to take heads from: the install
  // reads the keys instead.
  bool separator = l.kind == Link::Kind::ParentSplit;
  bool usable = !separator || l.key.size() >= source.prefix_len;
  if ((edit.shared || separator) && usable && edit.kind != LinkEdit::Kind::Keep &&
      expected->heads().covers(source.data.keys)) {
    using K = LinkEdit::Kind;
    std::optional<std::span<const std::uint8_t>> key;
    if (edit.kind != K::Erase) key = separator ? l.key.as_ref().subspan(source.prefix_len) : l.key.as_ref();
    fresh->set_heads(expected->heads().edited(edit.pos, key, edit.kind == K::Replace));
  }
  Update link_item = Update::link(l);
  for (;;) {
    std::uint64_t last = expected->last_ts();
    GLISK_TRY_ASSIGN(std::unique_ptr<Reservation> res, log_->reserve(pid, LogKind::Link, &link_item, guard));
    CacheInfo ci = info_from(*res, last + 1);
    // Room for the new fragment from the start: the copy is not moved again to grow.
    fresh->cache_infos.clear();
    fresh->cache_infos.reserve(expected->cache_infos.size() + 1);
    fresh->cache_infos.insert(fresh->cache_infos.end(), expected->cache_infos.begin(), expected->cache_infos.end());
    fresh->cache_infos.push_back(ci);
    Page* cur = nullptr;
    Page* raw = fresh.get();
    if (!PageTable::cas(expected.read, expected.entry, raw, &cur)) {
      // A retry installs over another record: from here on the copy is an ordinary one.
      unsettled.settle();
      GLISK_TRY(res->abort());
      if (cur->last_ts() == expected->last_ts()) {
        GLISK_TRACE(TARGET, "link of pid {} failed due to movement, retrying", pid);
        expected.entry = cur;
        continue;
      }
      GLISK_TRACE(TARGET, "link of pid {} failed due to new update", pid);
      return WriteOutcome<Link>::make_lost(PageView{expected.read, cur}, std::move(l));
    }
    fresh.release();
    GLISK_TRACE(TARGET, "link of pid {} succeeded", pid);
    Page* old = expected.entry;
    GLISK_ASSERT(!old->cache_infos.empty() && old->cache_infos.back().lsn != 0,
                 "link to pid {} whose previous fragment has lsn 0", pid);
    if (unsettled.edit.shared) {
      LinkEdit handed = unsettled.edit;
      unsettled.edit.shared = false;
      guard.defer([old, handed] {
        old->update_mut()->as_node_mut().forget_kept(handed);
        delete old;
      });
    } else {
      guard.defer_delete(old);
    }
    log_->push_link_mark(pid, ci);
    GLISK_TRY(res->complete());
    GLISK_TRY(report_access(pid, *raw, guard));
    return WriteOutcome<Link>::make_installed(PageView{expected.read, raw});
  }
}

Result<std::pair<PageId, PageView>> PageCache::allocate(Update initial, const Guard& guard) {
  // Refused before an id is taken: a refused read must leave nothing behind.
  GLISK_TRY(MemoryOnlyRead::check());
  std::optional<PageId> reused = free_->pop();
  PageId pid;
  Result<WriteOutcome<Update>> out = Error::corruption();
  if (reused) {
    pid = *reused;
    GLISK_TRACE(TARGET, "re-allocating pid {}", pid);
    PageSlot* slot = page_table_.traverse(pid, guard);
    Page* p = PageTable::load(slot);
    if (p == nullptr) GLISK_FATAL("expected to find existing stack for re-allocated pid {}", pid);
    PageView view{slot, p};
    if (!((p->update() && p->update()->is_free()) || p->cache_infos.empty()))
      GLISK_FATAL("failed to re-allocate pid {} which contained unexpected state {:?}", pid, *p);
    out = cas_page(pid, view, std::move(initial), false, guard);
  } else {
    std::lock_guard lock(next_fresh_pid_mu_);
    pid = next_fresh_pid_++;
    GLISK_TRACE(TARGET, "allocating pid {} for the first time", pid);
    PageView view = page_table_.insert(pid, Page{}, guard);
    out = cas_page(pid, view, std::move(initial), false, guard);
  }
  if (!out) return std::move(out).error();
  if (!out->is_installed())
    GLISK_FATAL("should always be able to install a new page during allocation, but failed for pid {}: {:?}", pid,
                out->lost->second);
  return std::make_pair(pid, *out->installed);
}

Result<FreeOutcome> PageCache::free(PageId pid, PageView expected, const Guard& guard) {
  GLISK_TRACE(TARGET, "attempting to free pid {}", pid);
  if (is_reserved(pid)) {
    return Error::unsupported(
        "you are not able to free the first couple pages, which are allocated for system internal purposes");
  }
  GLISK_TRY_ASSIGN(auto out, cas_page(pid, expected, Update::free(), false, guard));
  if (!out.is_installed()) return FreeOutcome{false, out.lost ? std::optional<PageView>(out.lost->first) : std::nullopt};
  defer_free_pid(guard, free_, pid);
  return FreeOutcome{true, std::nullopt};
}

// ---- reads ----

Result<std::optional<NodeView>> PageCache::get(PageId pid, const Guard& guard) {
  GLISK_TRACE(TARGET, "getting page iterator for pid {}", pid);
  if (is_reserved(pid)) {
    return Error::unsupported(
        "you are not able to iterate over the first couple pages, which are reserved for storing metadata and "
        "monotonic ID generator info");
  }
  return get_inner(pid, guard);
}

Result<std::optional<NodeView>> PageCache::get_inner(PageId pid, const Guard& guard) {
  // A resident page, the common case, is answered before any of the pull's state exists.
  PageSlot* slot = page_table_.traverse(pid, guard);
  if (auto known = in_memory(pid, slot, PageTable::load(slot), guard)) return std::move(*known);
  return pull_node(pid, guard);
}

std::optional<Result<std::optional<NodeView>>> PageCache::in_memory(PageId pid, PageSlot* slot, Page* p,
                                                                    const Guard& guard) {
  if (p == nullptr) return std::optional<NodeView>();
  if (!p->update()) return std::nullopt;
  if (p->update()->is_free() || p->cache_infos.empty()) return std::optional<NodeView>();
  if (auto r = report_read(pid, *p, guard); !r) return Result<std::optional<NodeView>>(std::move(r).error());
  return std::optional<NodeView>(NodeView{PageView{slot, p}});
}

Result<std::optional<NodeView>> PageCache::pull_node(PageId pid, const Guard& guard) {
  std::optional<std::pair<Error, CacheInfo>> last_failure;
  for (;;) {
    PageSlot* slot = page_table_.traverse(pid, guard);
    Page* p = PageTable::load(slot);
    if (auto known = in_memory(pid, slot, p, guard)) return std::move(*known);
    if (p->cache_infos.empty()) return std::optional<NodeView>();
    GLISK_TRACE(TARGET, "pulling pid {} view {:?} deref {:?}", pid, PageView{slot, p}, *p);
    if (last_failure && last_failure->second == p->cache_infos.front()) return std::move(last_failure->first);

    std::vector<Update> updates;
    std::optional<Error> failed;
    for (const auto& ci : p->cache_infos) {
      auto u = pull(pid, ci.lsn, ci.pointer);
      if (!u) {
        failed = std::move(u).error();
        break;
      }
      updates.push_back(std::move(*u));
    }
    if (failed) {
      last_failure.emplace(std::move(*failed), p->cache_infos.front());
      continue;
    }
    Node node = std::move(updates[0].as_node_mut());
    for (std::size_t i = 1; i < updates.size(); ++i) node.apply(updates[i].as_link());
    auto fixed = Page::resident(Update::node(std::move(node)));
    fixed->cache_infos = p->cache_infos;
    Page* cur = nullptr;
    Page* raw = fixed.get();
    if (!PageTable::cas(slot, p, raw, &cur)) {
      GLISK_TRACE(TARGET, "fix-up for pid {} failed", pid);
      // Start over as a fresh read, without memory of earlier pull failures.
      last_failure.reset();
      continue;
    }
    fixed.release();
    GLISK_TRACE(TARGET, "fix-up for pid {} succeeded", pid);
    guard.defer_delete(p);
    GLISK_TRY(report_access(pid, *raw, guard));
    return std::optional<NodeView>(NodeView{PageView{slot, raw}});
  }
}

Result<Update> PageCache::pull(PageId pid, Lsn lsn, DiskPointer pointer) {
  GLISK_TRACE(TARGET, "pulling pid {} lsn {} pointer {} from disk", pid, lsn, pointer);
  GLISK_ASSERT(lsn >= 0, "pull of pid {} at negative lsn {}", pid, lsn);
  GLISK_TRY(MemoryOnlyRead::check());
  std::uint64_t expected_segment = static_cast<std::uint64_t>(lsn) / config_->segment_size;
  auto read = log_->read(pid, lsn, pointer);
  if (!read) {
    GLISK_DEBUG(TARGET, "failed to read page: {:?}", read.error());
    return std::move(read).error();
  }
  LogRead& r = *read;
  // Damage a read meets is named by the file and the offset of the page's message.
  auto damaged = [&](std::string expected) {
    return Error::corruption_found(format("{} at file offset {} (lsn {}): expected {}", (config_.get_path() / "db").string(),
                                          pointer.lid(), lsn, expected),
                                   pointer);
  };
  if (!r.is_message()) {
    GLISK_DEBUG(TARGET, "read unexpected page: {:?}", r);
    return damaged(format("a whole message of page {}", pid));
  }
  // Another page's message, or one of another segment, where recovery saw this page's: the
  // file no longer holds what it held (damaged on disk). An error, not a stop.
  if (r.pid != pid) {
    GLISK_ERROR(TARGET, "expected pid {} on pull of pointer {}, but got {} instead", pid, pointer, r.pid);
    return damaged(format("a message of page {}, not of page {}", pid, r.pid));
  }
  if (r.segment_number != expected_segment) {
    GLISK_ERROR(TARGET, "expected segment number {} on pull of pointer {}, but got segment number {} instead",
                expected_segment, pointer, r.segment_number);
    return damaged(format("a message of segment {}, not of segment {}", expected_segment, r.segment_number));
  }
  Reader rd(r.body);
  Result<Update> u = Error::corruption();
  switch (r.content) {
    case LogRead::Content::Free:
      return Error::reportable_bug(format("non-link/replace found in pull of pid {}", pid));
    case LogRead::Content::Counter: u = Update::deserialize(Update::Kind::Counter, rd); break;
    case LogRead::Content::Meta: u = Update::deserialize(Update::Kind::Meta, rd); break;
    case LogRead::Content::Node: u = Update::deserialize(Update::Kind::Node, rd); break;
    case LogRead::Content::Link: u = Update::deserialize(Update::Kind::Link, rd); break;
    case LogRead::Content::Other: GLISK_FATAL("unexpected pull: {}", r.kind_name);
  }
  if (!u) fatal("failed to deserialize data");
  return u;
}

Result<void> PageCache::page_out(std::vector<PageId> pids, const Guard& guard) {
  for (PageId pid : pids) {
    if (is_reserved(pid)) continue;
    for (;;) {
      PageSlot* slot = page_table_.traverse(pid, guard);
      Page* p = PageTable::load(slot);
      if (p == nullptr || (p->update() && p->update()->is_free()) || p->cache_infos.empty() || !p->update()) break;
      auto out = std::make_unique<Page>();
      out->cache_infos = p->cache_infos;
      Page* cur = nullptr;
      if (PageTable::cas(slot, p, out.get(), &cur)) {
        out.release();
        guard.defer_delete(p);
        break;
      }
    }
  }
  return ok();
}

// ---- cleaning and write batches ----

Result<void> PageCache::rewrite_page(PageId pid, LogOffset segment_offset, const Guard& guard) {
  GLISK_TRACE(TARGET, "rewriting pid {}", pid);
  std::uint64_t seg_size = config_->segment_size;
  std::uint64_t segment = segment_offset / seg_size;
  for (;;) {
    PageSlot* slot = page_table_.traverse(pid, guard);
    Page* p = PageTable::load(slot);
    if (p == nullptr) GLISK_FATAL("rewriting pid {} failed (no longer exists)", pid);
    bool in_segment = false;
    for (const auto& ci : p->cache_infos) in_segment |= ci.pointer.lid() / seg_size == segment;
    if (!in_segment) return ok();

    if (p->cache_infos.size() == 1 && p->cache_infos[0].pointer.is_blob()) {
      GLISK_TRACE(TARGET, "rewriting blob with pid {}", pid);
      GLISK_TRY_ASSIGN(auto res, log_->reserve_blob_rewrite(pid, p->cache_infos[0].pointer.blob_lsn(), guard));
      auto fresh = p->update() ? Page::resident(*p->update()) : std::make_unique<Page>();
      CacheInfo ci = info_from(*res, p->last_ts());
      fresh->cache_infos = {ci};
      Page* cur = nullptr;
      Page* raw = fresh.get();
      if (PageTable::cas(slot, p, raw, &cur)) {
        fresh.release();
        GLISK_TRY(finish_replacement(pid, std::move(res), p, raw, guard));
        GLISK_TRACE(TARGET, "rewriting pid {} succeeded", pid);
        return ok();
      }
      GLISK_TRY(res->abort());
      GLISK_TRACE(TARGET, "rewriting pid {} failed", pid);
      continue;
    }

    GLISK_TRACE(TARGET, "rewriting page with pid {}", pid);
    std::optional<Update> content;
    KeyHeads heads;  // the copy's, when the page has them
    PageView view;
    if (pid == META_PAGE_ID) {
      GLISK_TRY_ASSIGN(view, meta_view(guard));
      content = Update::meta(view->update()->as_meta());
    } else if (pid == COUNTER_PAGE_ID) {
      GLISK_TRY_ASSIGN(auto cv, counter_view(guard));
      view = cv.first;
      content = Update::counter(cv.second);
    } else {
      GLISK_TRY_ASSIGN(auto nv, get(pid, guard));
      if (nv) {
        view = nv->view;
        nv->node().prefetch_cells();
        content = Update::node(nv->node());
        if (view->heads().covers(nv->node().data.keys)) heads = view->heads().copy();
      } else {
        Page* again = PageTable::load(slot);
        if (again == nullptr) fatal("expected page missing in rewrite");
        if ((again->update() && again->update()->is_free()) || again->cache_infos.empty()) {
          view = PageView{slot, again};
          content = Update::free();
        } else {
          GLISK_DEBUG(TARGET,
                      "when rewriting pid {} we encountered a rewritten node with a link {:?} that we previously "
                      "witnessed a Free for (PageCache::get returned None), assuming we can just return now since "
                      "the Free was replace'd",
                      pid, *again);
          return ok();
        }
      }
    }
    GLISK_TRY_ASSIGN(auto out, cas_page(pid, view, std::move(*content), true, guard, std::move(heads)));
    GLISK_TRACE(TARGET, "rewriting pid {} success: {}", pid, out.is_installed());
    if (out.is_installed()) return ok();
  }
}

Result<bool> PageCache::attempt_gc() {
  Guard guard = pin();
  auto gate = ConcurrencyControl::read();
  auto target = log_->clean_pop();
  if (!target) return false;
  GLISK_TRY(rewrite_page(target->first, target->second, guard));
  return true;
}

}  // namespace glisk
