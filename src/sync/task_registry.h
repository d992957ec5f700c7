// The live tasks of the process, by name, kind and the caller's source location, for the
// runtime diagnostics endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <thread>
#include <vector>

#include "sync/task_name.h"

namespace vex::sync {

enum class TaskKind : std::uint8_t { Local, Blocking };

struct TaskInfo {
  std::uint64_t id;
  TaskName name;
  TaskKind kind;
  std::source_location location;
  std::thread::id spawned_on;
};

// Snapshot of every task that has been spawned and has not finished, oldest first.
std::vector<TaskInfo> live_tasks();

// Registers a task for as long as the entry lives.
class TaskEntry {
 public:
  TaskEntry(TaskName name, TaskKind kind, std::source_location loc);
  ~TaskEntry();
  TaskEntry(const TaskEntry&) = delete;
  TaskEntry& operator=(const TaskEntry&) = delete;
  std::uint64_t id() const noexcept { return id_; }

 private:
  std::uint64_t id_;
};

}  // namespace vex::sync
