/*
 * Keeps a mutex-guarded map of live tasks: a TaskEntry adds its row when constructed and erases it
 * when destroyed.
 */
#include "sync/task_registry.h"

#include <atomic>
#include <map>
#include <mutex>

namespace vex::sync {

namespace {
std::atomic<std::uint64_t> g_next_id{1};

struct Registry {
  std::mutex mu;
  std::map<std::uint64_t, TaskInfo> tasks;
};

Registry& registry() {
  // Never deleted, so an entry destroyed during static destruction still finds the mutex and map.
  static Registry* r = new Registry();
  return *r;
}
}  // namespace

std::vector<TaskInfo> live_tasks() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<TaskInfo> out;
  out.reserve(r.tasks.size());
  // The map is keyed by rising ids, so this copies oldest first.
  for (const auto& [id, info] : r.tasks) out.push_back(info);
  return out;
}

TaskEntry::TaskEntry(TaskName name, TaskKind kind, std::source_location loc)
    : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.tasks.emplace(id_, TaskInfo{id_, name, kind, loc, std::this_thread::get_id()});
}

TaskEntry::~TaskEntry() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.tasks.erase(id_);
}

}  // namespace vex::sync
