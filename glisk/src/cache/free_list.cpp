/*
 * Hands out and takes back page ids, keeping the heap and the member set equal under one lock,
 * with deferred frees entering through the same push.
 */
#include "cache/free_list.h"

#include <algorithm>

#include "core/fatal.h"

namespace glisk {

std::optional<PageId> FreeList::pop() {
  std::lock_guard lock(mu_);
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end());
  PageId pid = heap_.back();
  heap_.pop_back();
  // Without this erase, the next legitimate push of the id would be taken for a double free.
  members_.erase(pid);
  return pid;
}

void FreeList::push(PageId pid) {
  std::lock_guard lock(mu_);
  if (!members_.insert(pid).second) GLISK_FATAL("pid {} was double-freed", pid);
  heap_.push_back(pid);
  std::push_heap(heap_.begin(), heap_.end());
}

// The copy is in heap order: only its first element is sure to be the largest.
std::vector<PageId> FreeList::snapshot() const {
  std::lock_guard lock(mu_);
  return heap_;
}

std::size_t FreeList::size() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

std::optional<PageId> FreeList::top() const {
  std::lock_guard lock(mu_);
  if (heap_.empty()) return std::nullopt;
  return heap_.front();
}

void FreeList::fmt_debug(std::string& out) const { glisk::fmt_debug(out, snapshot()); }

void defer_free_pid(const Guard& guard, std::shared_ptr<FreeList> free, PageId pid) {
  // The closure owns a reference to the list, so the list outlives the wait.
  guard.defer([free = std::move(free), pid] { free->push(pid); });
}

}  // namespace glisk
