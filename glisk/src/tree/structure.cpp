// The B-link tree over the page cache: descent with help for unfinished splits and
// merges, node splits, root hoists, child merges, and the diagnostic dump. No lock
// guards the structure: every change is one compare-and-swap, and whoever meets an
// unfinished change finishes it or starts again from the root.
#include <set>

#include "core/logging.h"
#include "tree/internal.h"

namespace glisk {

namespace detail {

namespace {

// A page without an in-memory update still counts as live while it has fragments recorded in
// cache_infos.
bool is_freed(const PageView& v) {
  const Page& p = v.page();
  if (p.update()) return p.update()->is_free();
  return p.cache_infos.empty();
}

bool below(std::span<const std::uint8_t> a, const IVec& b) { return IVec::compare(a, b.as_ref()) < 0; }

void retry_log(int line, PageId cursor) {
  GLISK_TRACE(TREE_TARGET, "retrying at line {} when cursor was {}", line, cursor);
}

// Where a node read from the log lies: its page's first fragment.
std::optional<LogOffset> stored_at(const View& v) {
  const auto& infos = v.page().page().cache_infos;
  if (infos.empty()) return std::nullopt;
  return infos.front().pointer.lid();
}

}  // namespace

// A tree the descent finds damaged (recovery found no fault): named by the log file and the
// offset of the node where it shows, rather than thrown.
Error TreeRecord::damaged(std::optional<LogOffset> at, const std::string& expected) const {
  const std::string db = (ctx->config.get_path() / "db").string();
  // Without an offset the report can name only the log file.
  if (!at) return Error::corruption_found(format("{}: expected {}", db, expected));
  return Error::corruption_found(format("{} at file offset {}: expected {}", db, *at, expected), DiskPointer::inline_at(*at));
}

bool& in_transaction() {
  // One flag per thread, so a transaction bars tree operations only on the thread that runs it.
  // The reference lets callers set the flag as well as read it.
  thread_local bool flag = false;
  return flag;
}

Result<std::optional<View>> TreeRecord::view_for_pid(PageId pid, const Guard& g) {
  // A merge completes or is taken over within a few passes; a mark that survives every
  // pass names a child that is gone without the parent learning of it: a damaged tree,
  // reported rather than spun on while holding the gate's shared side.
  PageId child = 0;
  std::optional<LogOffset> at;
  // Helps before it answers: a page marked with a merging child is not handed out until that merge
  // is done. Each pass reads the page again, because merge_node() leaves the view it was given out
  // of date.
  for (std::size_t pass = 0;; ++pass) {
    if (pass >= PASS_LIMIT) {
      return damaged(at, format("page {} of tree {:?} to merge its child {}, which it stays marked as merging", pid,
                                name, child));
    }
    GLISK_TRY_ASSIGN(std::optional<NodeView> nv, pc().get(pid, g));
    // A missing page is an ordinary outcome for callers, which restart or look elsewhere; only
    // failed reads and damage come back as errors.
    if (!nv) return std::optional<View>();
    View v{pid, *nv};
    if (v.node().merging_child) {
      // Kept only so that the damage report can name the last child and position seen.
      child = *v.node().merging_child;
      at = stored_at(v);
      GLISK_TRY(merge_node(v, *v.node().merging_child, g));
      continue;
    }
    return std::optional<View>(v);
  }
}

Result<View> TreeRecord::view_for_key(std::span<const std::uint8_t> key, const Guard& g) {
  PageId cursor = root.load();
  PageId root_pid = cursor;
  // The index node through which the descent last went down. It stays set during moves to the
  // right.
  std::optional<View> parent;
  // The parent as it was at the first move right, kept until the node for the key is reached; its
  // separator for that node may be missing.
  std::optional<View> unsplit_parent;
  // Whether the last step down took the parent's first pointer. Such a child has no left sibling
  // under that parent to merge into.
  bool leftmost = false;
  // Everything learned on the way down may be stale after a change, so it is all dropped. The pass
  // count and last_read survive, which keeps the total number of restarts bounded.
  auto retry = [&](int line) {
    retry_log(line, cursor);
    cursor = root.load();
    root_pid = cursor;
    parent.reset();
    unsplit_parent.reset();
    leftmost = false;
  };
  // Where the descent last read a node: a descent that never reaches the key's leaf meets a
  // damaged tree (recovery found no fault), reported as damage there rather than thrown.
  std::optional<std::pair<PageId, LogOffset>> last_read;
  for (std::size_t pass = 0;; ++pass) {
    if (pass >= PASS_LIMIT) {
      GLISK_ERROR(TREE_TARGET, "cannot find pid {} in view_for_key, looking for key {:?} in tree {:?}", cursor,
                  IVec::from_slice(key), name);
      if (!last_read) return damaged(std::nullopt, format("the root page {} of tree {:?} to hold a node", cursor, name));
      return damaged(last_read->second,
                     format("page {} of tree {:?} to lead to the leaf of the key {:?} (the descent was at page {} after "
                            "{} passes)",
                            last_read->first, name, IVec::from_slice(key), cursor, pass));
    }
    // The root is looked at again after each restart, so a tree removed during the descent ends
    // here instead of using up the passes.
    if (cursor == REMOVED_ROOT) return Error::collection_not_found(name);
    GLISK_TRY_ASSIGN(std::optional<View> vo, view_for_pid(cursor, g));
    if (!vo) {
      retry(1651);
      continue;
    }
    View v = *vo;
    if (auto at = stored_at(v)) last_read.emplace(v.pid, *at);
    const Node& n = v.node();
    if (n.merging_child) {
      GLISK_TRY(merge_node(v, *n.merging_child, g));
      retry(1657);
      continue;
    }
    // A capped node is on its way into its left sibling and accepts no writes. A new descent finds
    // the key wherever the merge has put it.
    if (n.merging) {
      retry(1661);
      continue;
    }
    // Sibling links point only to the right, so a node that starts above the key cannot lead to
    // it.
    if (below(key, n.lo)) {
      retry(1670);
      continue;
    }
    // Splitting happens on the way down, before the node is used. v no longer describes the page
    // afterwards, hence the restart whether or not the split won.
    if (n.is_oversized()) {
      GLISK_TRY(split_node(v, parent, root_pid, g));
      retry(1675);
      continue;
    }
    // The high bound is exclusive and an empty one means no limit. In a node from "c" to "m", the
    // key "m" belongs to the sibling.
    if (!n.hi.empty() && !below(key, n.hi)) {
      if (!n.next) fail("if our hi bound is not Inf (inity), we should have a right sibling");
      cursor = *n.next;
      // Only the first move right records the parent; later moves keep it.
      if (!unsplit_parent && parent) {
        unsplit_parent = parent;
      } else if (!parent && n.lo.empty()) {
        if (unsplit_parent) fail("assertion failed: unsplit_parent.is_none()");
        if (v.pid != root_pid) fail(format("assertion `left == right` failed\n  left: {}\n right: {}", v.pid, root_pid));
        // Reaching a right sibling with no parent and an empty low bound means the root was split
        // but nothing has been put above it yet. If another thread wins the hoist, the descent
        // simply carries on to the right.
        GLISK_TRY_ASSIGN(bool hoisted, root_hoist(root_pid, *n.next, n.hi, g));
        if (hoisted) {
          retry(1697);
          continue;
        }
      }
      continue;
    }
    if (unsplit_parent) {
      // The parent sent the descent too far left, so it may not know this node. The separator to
      // add is the node's own low bound, pointing at the node.
      View up = *unsplit_parent;
      unsplit_parent.reset();
      // A parent being merged away accepts no change; the next descent through the
      // node that took its entries repairs the separator instead.
      if (!up.node().merging) {
        GLISK_TRY_ASSIGN(bool linked, link_separator(up, n.lo, cursor, g));
        if (!linked) {
          retry(1713);
          continue;
        }
      }
    }
    // The root is never merged, as it has no parent. After a move right the parent has usually
    // just been changed by the separator link, so the link below loses against the old view and
    // the merge is left to a later descent.
    if (n.is_undersized() && !leftmost && parent) {
      const Node& p = parent->node();
      // view_for_pid() finishes a pending merge before it returns a node, so a parent taken from
      // it carries no mark.
      if (p.merging_child) fail("assertion failed: parent.merging_child.is_none()");
      if (!p.merging) {
        // The parent is marked before the child is touched. From then on anyone who reads the
        // parent through view_for_pid() can complete the merge if this thread stalls. When the
        // link loses, the undersized node is used as it is.
        GLISK_TRY_ASSIGN(auto out, pc().link(parent->pid, parent->page(), Link::parent_merge_intention(cursor), g));
        if (out.is_installed()) {
          // Built from the installed page, so that merge_node() starts from the version that
          // carries the mark.
          View np{parent->pid, NodeView{*out.installed}};
          GLISK_TRY(merge_node(np, cursor, g));
          retry(1751);
          continue;
        }
      }
    }
    // By now the key lies within the node's bounds and the node is neither capped nor oversized.
    if (n.data.is_leaf()) return v;
    auto [pos, child] = n.index_next_node(key, v.nv.heads());
    leftmost = pos == 0;
    // This exact view is what a later separator or merge mark is compared against, so any change
    // to the parent in between makes that link fail rather than overwrite it.
    parent = v;
    unsplit_parent.reset();
    cursor = child;
  }
}

Result<void> TreeRecord::split_node(const View& v, const std::optional<View>& parent, PageId root_pid,
                                    const Guard& g) {
  GLISK_TRACE(TREE_TARGET, "splitting node {}", v.pid);
  v.node().prefetch_cells();
  // The published node is never altered in place; the halves are made from a copy.
  Node copy = v.node();
  auto [left, right] = std::move(copy).split();
  // Taken here because right is moved into the new page on the next line.
  IVec split_key = right.lo;
  // The right half gets its page before anything points to it. If the left half were published
  // first, its sibling link would have no page to name.
  GLISK_TRY_ASSIGN(auto alloc, pc().allocate(Update::node(std::move(right)), g));
  left.next = alloc.first;
  // This one swap publishes both halves. A reader with the old page still sees all keys, and a
  // reader of the new one reaches the moved keys through next, even before the parent has a
  // separator.
  GLISK_TRY_ASSIGN(auto replaced, pc().replace(v.pid, v.page(), std::move(left), g));
  if (!replaced.is_installed()) {
    // Another change won, so the right half was never linked anywhere and is given back. The
    // caller restarts and decides again whether a split is needed.
    GLISK_TRY_ASSIGN(FreeOutcome f, pc().free(alloc.first, alloc.second, g));
    if (!f.freed) fail("could not free allocated page");
    return ok();
  }
  if (parent) {
    // A capped parent takes no links. The split stays valid without the separator, since descents
    // can move right.
    if (parent->node().merging) return ok();
    GLISK_TRY(link_separator(*parent, std::move(split_key), alloc.first, g));
    return ok();
  }
  // Only the root itself is hoisted; a top-level sibling is linked in by the next descent.
  if (v.pid == root_pid) GLISK_TRY(root_hoist(root_pid, alloc.first, split_key, g));
  return ok();
}

Result<bool> TreeRecord::link_separator(const View& parent, IVec at, PageId to, const Guard& g) {
  // False means that no link was tried because the parent already has the separator. True means
  // one was tried, not that it was installed.
  if (!parent.node().lacks_separator(at.as_ref(), parent.nv.heads())) return false;
  // Whether it goes in or loses to another change, the next descent through the parent
  // sees what it needs: the separator, or a sibling to move right to.
  GLISK_TRY(pc().link(parent.pid, parent.page(), Link::parent_split(std::move(at), to), g));
  return true;
}

// Puts a new index node over the two halves of a split root. META is switched first and the
// in-memory root after it, so only the thread that won in META moves root.
Result<bool> TreeRecord::root_hoist(PageId from, PageId to, IVec at, const Guard& g) {
  GLISK_TRY_ASSIGN(auto alloc, pc().allocate(Update::node(Node::new_root_over_split(from, std::move(at), to)), g));
  GLISK_DEBUG(TREE_TARGET, "allocated pid {} in root_hoist", alloc.first);
  GLISK_TRY_ASSIGN(MetaRootOutcome set, pc().set_meta_root(name.as_ref(), from, alloc.first, g));
  if (set.ok) {
    GLISK_DEBUG(TREE_TARGET, "root hoist from {} to {} successful", from, alloc.first);
    PageId expected = from;
    // The weak exchange may fail although the value still matches; expected then still equals from
    // and the loop tries again.
    while (!root.compare_exchange_weak(expected, alloc.first)) {
      if (expected != from) break;  // only root_hoist moves the root, and META agreed
    }
    return true;
  }
  GLISK_DEBUG(TREE_TARGET, "root hoist from {} to {} failed: {:?}", from, alloc.first, set.current);
  // The new root was never reachable, so the loser frees it and leaves the winner's in place.
  GLISK_TRY_ASSIGN(FreeOutcome f, pc().free(alloc.first, alloc.second, g));
  if (!f.freed) fail("could not free allocated page");
  return false;
}

// The parent view must already carry the merge mark for this child. Several threads may run the
// same merge at once, so each step accepts that another has been there first and either joins in
// or returns.
Result<void> TreeRecord::merge_node(const View& parent, PageId child, const Guard& g) {
  GLISK_TRACE(TREE_TARGET, "merging child pid {} of parent pid {}", child, parent.pid);
  // 1. Cap the child: it accepts no change from now on.
  View child_view;
  for (;;) {
    // If the child is itself waiting for one of its own children to merge, view_for_pid()
    // completes that first. A child that no longer exists means the merge was finished elsewhere.
    GLISK_TRY_ASSIGN(std::optional<View> cv, view_for_pid(child, g));
    if (!cv) return ok();
    // A helper adopts a cap set by someone else and goes on to the next step.
    if (cv->node().merging) {
      GLISK_TRACE(TREE_TARGET, "child pid {} already merging", child);
      child_view = *cv;
      break;
    }
    GLISK_TRY_ASSIGN(auto out, pc().link(child, cv->page(), Link::child_merge_cap(), g));
    if (out.is_installed()) {
      GLISK_TRACE(TREE_TARGET, "child pid {} merge capped", child);
      // The capped version is kept, since both the copying of entries and the final free work from
      // it.
      child_view = View{child, NodeView{*out.installed}};
      break;
    }
    if (is_freed(out.lost->first)) {
      GLISK_TRACE(TREE_TARGET, "child pid {} already freed", child);
      return ok();
    }
    GLISK_TRACE(TREE_TARGET, "child pid {} merge cap failed, retrying", child);
  }
  // The cap rules out later changes, so the entries read here stay complete for the rest of the
  // merge.
  const Node& cnode = child_view.node();

  // 2. The left sibling to start from.
  const Node& pnode = parent.node();
  if (!pnode.data.is_index()) fail("assertion failed: parent.data.is_index()");
  const auto& ptrs = pnode.data.pointers;
  auto it = std::find(ptrs.begin(), ptrs.end(), child);
  if (it == ptrs.end()) fail("assertion failed: parent.data.pointers.contains(&child_pid)");
  std::size_t idx = static_cast<std::size_t>(it - ptrs.begin());
  // view_for_key() skips leftmost children, so a child with no pointer before it should not get
  // here.
  if (idx == 0) fail("merging child must not be the leftmost child of its parent");
  --idx;
  // Only a first guess. The node before the child in the parent may have split, which puts the
  // true left neighbour further right along the sibling links.
  PageId candidate = ptrs[idx];

  // 3. Move the child's entries into its left sibling.
  for (std::size_t pass = 0;; ++pass) {
    if (pass >= PASS_LIMIT) fail(format("cannot merge pid {} into a left sibling in tree {}", child, debug()));
    GLISK_TRACE(TREE_TARGET, "cursor_pid is {} while looking for left sibling", candidate);
    GLISK_TRY_ASSIGN(std::optional<View> lv, view_for_pid(candidate, g));
    if (!lv) {
      GLISK_TRACE(TREE_TARGET,
                  "couldn't retrieve frags for freed (possibly outdated) prospective left sibling with pid {}",
                  candidate);
      if (idx == 0) {
        GLISK_TRACE(TREE_TARGET,
                    "failed to find any left sibling for merging pid {}, which means this merge must have already "
                    "completed.",
                    child);
        return ok();
      }
      // This candidate was itself merged to the left, so the search backs up to the pointer before
      // it and walks right again from there.
      --idx;
      candidate = ptrs[idx];
      continue;
    }
    const Node& l = lv->node();
    if (l.next == child) {
      GLISK_TRACE(TREE_TARGET, "found left sibling pid {} points to merging node pid {}", candidate, child);
      if (l.merging) continue;  // being merged away itself: its own merge finishes first
      // The merged node takes over the child's entries while the parent still points to the child.
      // A descent arriving at the child in that interval sees the cap and starts again.
      Node merged = Node::merged_with_right(l, cnode);
      GLISK_TRY_ASSIGN(auto out, pc().replace(candidate, lv->page(), std::move(merged), g));
      if (out.is_installed()) {
        GLISK_TRACE(TREE_TARGET, "merged node pid {} into left sibling pid {}", child, candidate);
        break;
      }
      if (is_freed(out.lost->first)) {
        GLISK_TRACE(TREE_TARGET, "failed to merge pid {} into pid {} since pid {} doesn't exist anymore", child,
                    candidate, candidate);
        return ok();
      }
      GLISK_TRACE(TREE_TARGET, "failed to merge pid {} into pid {} due to cas failure", child, candidate);
      // The sibling changed under the swap. It is read again and the merged node rebuilt from its
      // new contents, so that no write to it is lost.
      continue;
    }
    // With a child starting at "m", a candidate ending at "f" lies too far left and the walk goes
    // on. One ending at "t" already covers "m", so the entries have been moved by another thread
    // and only the parent remains.
    if (l.hi.empty() || !(l.hi < cnode.lo)) {
      GLISK_TRACE(TREE_TARGET, "cursor pid {} has hi key {:?}, which is >= merging child pid {}'s lo key of {:?}, breaking",
                  candidate, l.hi, child, cnode.lo);
      break;
    }
    if (l.next) {
      GLISK_TRACE(TREE_TARGET, "traversing from cursor pid {} to right sibling pid {}", candidate, *l.next);
      candidate = *l.next;
      continue;
    }
    GLISK_TRACE(TREE_TARGET, "hit the right side of the tree without finding a left sibling for merging child pid {}",
                child);
    break;
  }

  // 4. Remove the child from the parent.
  GLISK_TRACE(TREE_TARGET, "trying to install parent merge confirmation of merged child pid {} for parent pid {}",
              child, parent.pid);
  // Starts from the view the caller passed in and is refreshed after each lost attempt.
  PageView pview = parent.page();
  for (;;) {
    GLISK_TRY_ASSIGN(auto out, pc().link(parent.pid, pview, Link::parent_merge_confirm(), g));
    if (out.is_installed()) {
      GLISK_TRACE(TREE_TARGET, "ParentMergeConfirm succeeded on parent pid {}, now freeing child pid {}", parent.pid,
                  child);
      break;
    }
    // With the parent gone there is no pointer left to remove.
    if (is_freed(out.lost->first)) {
      GLISK_TRACE(TREE_TARGET, "ParentMergeConfirm failed on (now freed) parent pid {}", parent.pid);
      return ok();
    }
    // Re-read without helping: helping would run this same merge again.
    GLISK_TRY_ASSIGN(std::optional<NodeView> nv, pc().get(parent.pid, g));
    if (!nv) {
      GLISK_TRACE(TREE_TARGET, "failed to confirm merge on parent pid {}, which was freed", parent.pid);
      return ok();
    }
    GLISK_TRACE(TREE_TARGET, "failed to confirm merge on parent pid {}, trying again", parent.pid);
    // A mark that is gone or names another child shows that this merge was confirmed by someone
    // else, who then also frees the child. Otherwise the parent changed for some other reason and
    // the confirmation is tried on the new view.
    if (nv->node().merging_child != child) {
      GLISK_TRACE(TREE_TARGET,
                  "someone else must have already completed the merge, and now the merging child for parent pid {} "
                  "is {:?}",
                  parent.pid, nv->node().merging_child);
      return ok();
    }
    pview = nv->view;
  }

  // 5. Free the child.
  GLISK_TRY_ASSIGN(FreeOutcome f, pc().free(child, child_view.page(), g));
  // A failed free is harmless if the page is already free. A live page under this id would mean it
  // was reused while this thread's guard was still held, which the epoch is there to prevent.
  if (f.freed) {
    GLISK_TRACE(TREE_TARGET, "freed merged pid {}", child);
  } else if (!f.current || is_freed(*f.current)) {
    GLISK_TRACE(TREE_TARGET, "someone else freed merged pid {}", child);
  } else {
    GLISK_TRACE(TREE_TARGET, "someone was able to reuse freed merged pid {}", child);
    fail("somehow the merging child was reused before all threads that witnessed its previous merge have left their "
         "epoch");
  }
  GLISK_TRACE(TREE_TARGET, "finished with merge of pid {}", child);
  return ok();
}

// ---- point operations ----

Result<std::optional<IVec>> TreeRecord::get_inner(std::span<const std::uint8_t> key, const Guard& g, View* leaf) {
  GLISK_TRACE(TREE_TARGET, "getting key {:?}", IVec::from_slice(key));
  GLISK_TRY_ASSIGN(View v, view_for_key(key, g));
  // Lets the caller pass the same leaf to write_at() and save a second descent.
  if (leaf != nullptr) *leaf = v;
  auto pair = v.node().leaf_pair_for_key(key, v.nv.heads());
  if (!pair) return std::optional<IVec>();
  return std::optional<IVec>(*pair->second);
}

Result<TreeRecord::Attempt> TreeRecord::insert_inner(std::span<const std::uint8_t> key, std::optional<IVec> value,
                                                     const Guard& g) {
  GLISK_TRY_ASSIGN(View v, view_for_key(key, g));
  return insert_at(v, key, std::move(value), g);
}

// Makes a single attempt. A lost swap is reported as a conflict and leaves the choice of how to
// retry to write() or write_at().
Result<TreeRecord::Attempt> TreeRecord::insert_at(const View& v, std::span<const std::uint8_t> key,
                                                  std::optional<IVec> value, const Guard& g) {
  // The place for the event is claimed before the write is attempted and filled only once the
  // write is installed. On the other paths it is dropped uncompleted.
  std::optional<ReservedBroadcast> reserved = subscribers.reserve(key);
  auto [stored, current] = v.node().stored_key_and_value(key, v.nv.heads());
  // Setting a value that is already there, or removing an absent key, changes nothing: no link is
  // written and no event is sent. The equal value serves as the previous one.
  if (current == value) return Attempt{false, std::move(value)};
  Link l = value ? Link::set(std::move(stored), *value) : Link::del(std::move(stored));
  GLISK_TRY_ASSIGN(auto out, pc().link(v.pid, v.page(), std::move(l), g));
  // The leaf changed since it was read, so stored and current may be out of date and cannot be
  // reused.
  if (!out.is_installed()) return Attempt{true, std::nullopt};
  if (reserved) {
    IVec k = IVec::from_slice(key);
    std::move(*reserved).complete(value ? Event::insert(std::move(k), *value) : Event::remove(std::move(k)));
  }
  return Attempt{false, std::move(current)};
}

Result<std::optional<IVec>> TreeRecord::write(std::span<const std::uint8_t> key, std::optional<IVec> value,
                                              const Guard& g) {
  for (;;) {
    if (value) {
      GLISK_TRACE(TREE_TARGET, "setting key {:?}", IVec::from_slice(key));
    } else {
      GLISK_TRACE(TREE_TARGET, "removing key {:?}", IVec::from_slice(key));
    }
    // value is copied for each attempt because a conflict needs it again. Each attempt descends
    // from the root, as the key may by now belong to another leaf.
    GLISK_TRY_ASSIGN(Attempt a, insert_inner(key, value, g));
    if (!a.conflict) return std::move(a.previous);
  }
}

Result<std::optional<IVec>> TreeRecord::write_at(const View& leaf, std::span<const std::uint8_t> key,
                                                 std::optional<IVec> value, const Guard& g) {
  const PageView& read = leaf.nv.view;
  // The leaf may be reused only while the page table still holds the entry it was read from. A
  // view without a slot to compare goes through the full descent.
  if (read.read != nullptr && PageTable::load(read.read) == read.entry) {
    if (value) {
      GLISK_TRACE(TREE_TARGET, "setting key {:?}", IVec::from_slice(key));
    } else {
      GLISK_TRACE(TREE_TARGET, "removing key {:?}", IVec::from_slice(key));
    }
    // A copy of value goes in, so the fallback below still has it after a conflict.
    GLISK_TRY_ASSIGN(Attempt a, insert_at(leaf, key, value, g));
    if (!a.conflict) return std::move(a.previous);
  }
  return write(key, std::move(value), g);
}

// ---- diagnostics ----

std::string TreeRecord::debug() const {
  Guard g = pin();
  std::string out = "Tree: \n\t";
  pc().fmt_debug(out);
  out += "\tlevel 0:\n";
  PageId level_start = root.load();
  if (level_start == REMOVED_ROOT) return out + "\t\t(removed)\n";
  for (std::size_t level = 0;; ++level) {
    // Bounds the walk along a level if the sibling links form a loop.
    std::set<PageId> seen;
    std::optional<PageId> first_child;
    bool is_leaf = false;
    PageId cursor = level_start;
    for (;;) {
      if (!seen.insert(cursor).second) {
        GLISK_ERROR(TREE_TARGET, "detected a loop while iterating over the Tree. pid {} was encountered multiple times",
                    cursor);
        break;
      }
      auto nv = pc().get(cursor, g);
      if (!nv || !*nv) {
        GLISK_ERROR(TREE_TARGET, "Tree::fmt failed to read node {} that has been freed", cursor);
        // Whatever was printed up to the unreadable node is still returned.
        return out;
      }
      const Node& n = (*nv)->node();
      out += format("\t\t{}: {:?}\n", cursor, n);
      if (n.data.is_index() && !first_child) {
        if (n.data.pointers.empty()) fail("trying to debug print empty index node");
        first_child = n.data.pointers[0];
      }
      is_leaf = n.data.is_leaf();
      if (!n.next) break;
      cursor = *n.next;
    }
    if (is_leaf || !first_child) break;
    level_start = *first_child;
    out += format("\n\tlevel {}:\n", level + 1);
  }
  return out;
}

// Collects structural problems instead of stopping at the first, except where the walk cannot go
// on. It does not help pending merges, so on a tree being changed it may report states that are
// only passing.
std::vector<std::string> TreeRecord::check() const {
  std::vector<std::string> problems;
  Guard g = pin();
  PageId level_start = root.load();
  if (level_start == REMOVED_ROOT) return problems;
  // Children named by the level above; empty for the top level, which has no parents.
  std::set<PageId> expected;
  for (std::size_t level = 0; level < 64; ++level) {
    std::set<PageId> seen;
    std::optional<PageId> first_child;
    bool is_leaf = false;
    // Kept for the whole level, so the order is checked across neighbouring leaves as well as
    // within one.
    std::optional<IVec> last_key;
    std::set<PageId> children;
    IVec want_lo;  // the level starts at the empty key
    PageId cursor = level_start;
    for (;;) {
      if (!seen.insert(cursor).second) {
        problems.push_back(format("loop at pid {}", cursor));
        return problems;
      }
      auto nv = pc().get(cursor, g);
      if (!nv || !*nv) {
        problems.push_back(format("pid {} on level {} is freed", cursor, level));
        return problems;
      }
      const Node& n = (*nv)->node();
      if (n.merging) problems.push_back(format("pid {} is reachable while merging", cursor));
      if (n.merging_child) problems.push_back(format("pid {} still merges child {}", cursor, *n.merging_child));
      // Neighbours must join without gap or overlap: after a node ending at "f" the next has to
      // start at "f".
      if (n.lo != want_lo) problems.push_back(format("pid {} lo {:?} is not its left sibling's hi {:?}", cursor, n.lo, want_lo));
      for (std::size_t i = 0; i < n.data.keys.size(); ++i) {
        // Keys are held in an encoded form and must be decoded before they can be compared with
        // the bounds.
        IVec k = n.decode_key(n.data.keys[i].as_ref());
        bool index_first = n.data.is_index() && i == 0;
        if (!index_first && k < n.lo) problems.push_back(format("pid {} key {:?} below lo", cursor, k));
        if (!n.hi.empty() && !(k < n.hi)) problems.push_back(format("pid {} key {:?} not below hi", cursor, k));
        if (n.data.is_leaf()) {
          if (last_key && !(*last_key < k)) problems.push_back(format("pid {} key {:?} out of order", cursor, k));
          last_key = k;
        }
      }
      if (n.data.is_index()) {
        if (n.data.pointers.empty()) {
          problems.push_back(format("index pid {} has no children", cursor));
        } else if (!first_child) {
          first_child = n.data.pointers[0];
        }
        children.insert(n.data.pointers.begin(), n.data.pointers.end());
      }
      is_leaf = n.data.is_leaf();
      if (n.hi.empty()) {
        // High bound and sibling link go together: the rightmost node has neither, every other
        // node both.
        if (n.next) problems.push_back(format("pid {} has no hi but a next", cursor));
        break;
      }
      if (!n.next) {
        problems.push_back(format("pid {} has a hi but no next", cursor));
        break;
      }
      want_lo = n.hi;
      cursor = *n.next;
    }
    // A child can be readable through its parent and still be cut off from the sibling chain.
    // Comparing the two sets finds it.
    for (PageId e : expected) {
      if (!seen.count(e)) problems.push_back(format("child pid {} missing from level {}", e, level));
    }
    if (is_leaf || !first_child) break;
    // Replaced rather than added to, since each level is checked only against the one directly
    // above.
    expected = children;
    level_start = *first_child;
  }
  return problems;
}

}  // namespace detail

std::vector<std::string> check_tree(const Tree& t) { return t.record()->check(); }

}  // namespace glisk
