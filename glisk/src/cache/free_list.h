// glisk free page-id list: a mutex-protected max-heap (largest id reused first),
// and `defer_free_pid`, which returns an id to it once no guard can still see the
// page's old record. A double free is fatal.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/epoch.h"
#include "core/types.h"

namespace glisk {

class FreeList {
 public:
  std::optional<PageId> pop();
  // Fatal "pid {} was double-freed" when the id is already there.
  void push(PageId pid);
  std::vector<PageId> snapshot() const;
  std::size_t size() const;
  std::optional<PageId> top() const;
  void fmt_debug(std::string& out) const;

 private:
  mutable std::mutex mu_;
  std::vector<PageId> heap_;  // max-heap on the raw id
  std::unordered_set<PageId> members_;
};

void defer_free_pid(const Guard& guard, std::shared_ptr<FreeList> free, PageId pid);

}  // namespace glisk
