// Memory watches of a process tree for the end-to-end tests: the largest resident size
// (VmHWM) seen of any descendant of a process while some work runs, sampled every few
// milliseconds, with the names of every descendant seen; and a process's own sizes.
// Header-only.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/proc_text.h"

namespace vex::testing {

struct ChildWatch {
  std::uint64_t peak_bytes = 0;
  std::vector<std::string> names;
};

inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream in(proc_text(it->path() / "children"));
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

// A "Vm...:" line of the process's status in bytes (0 when the process is gone).
inline std::uint64_t status_bytes(pid_t pid, std::string_view key) {
  std::istringstream status(proc_text(std::filesystem::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':')
      return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

inline void sample(pid_t pid, ChildWatch& watch) {
  for (pid_t child : children_of(pid)) {
    std::istringstream status(proc_text(std::filesystem::path("/proc") / std::to_string(child) / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        std::string name = line.substr(5);
        name.erase(0, name.find_first_not_of(" \t"));
        if (std::find(watch.names.begin(), watch.names.end(), name) == watch.names.end())
          watch.names.push_back(name);
      } else if (line.rfind("VmHWM:", 0) == 0) {
        watch.peak_bytes = std::max<std::uint64_t>(watch.peak_bytes, std::stoull(line.substr(6)) * 1024);
      }
    }
    sample(child, watch);
  }
}

// The descendants of `pid` sampled while `work` runs.
template <class Work>
ChildWatch watched(pid_t pid, Work&& work) {
  using namespace std::chrono_literals;
  std::atomic<bool> done{false};
  ChildWatch watch;
  std::thread watcher([&] {
    while (!done.load()) {
      sample(pid, watch);
      std::this_thread::sleep_for(2ms);
    }
  });
  work();
  done = true;
  watcher.join();
  return watch;
}

}  // namespace vex::testing
