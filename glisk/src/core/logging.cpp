/*
 * Keeps the process-wide log level and sink, and writes messages to the sink or, when none is set,
 * to stderr. One mutex guards the sink, while the level is a separate atomic.
 */
#include "core/logging.h"

#include <cstdio>
#include <mutex>

namespace glisk::log {
namespace {
std::mutex& sink_mutex() {
  // Allocated and never deleted, so logging still works while static objects are destroyed at
  // exit.
  static auto* m = new std::mutex;
  return *m;
}
Sink& sink_cell() {
  static auto* s = new Sink;
  return *s;
}
}  // namespace

std::atomic<int>& max_level_cell() {
  static std::atomic<int> level{static_cast<int>(Level::Warn)};
  return level;
}

void set_max_level(Level l) { max_level_cell().store(static_cast<int>(l), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(max_level_cell().load(std::memory_order_relaxed)); }

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  sink_cell() = std::move(sink);
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
  }
}

void write(Level l, std::string_view target, const std::string& message) {
  // Held while the sink runs, so messages do not interleave; a sink must not log or call set_sink
  // itself.
  std::lock_guard lock(sink_mutex());
  if (sink_cell()) {
    sink_cell()(l, target, message);
    return;
  }
  std::fprintf(stderr, "[%.*s %.*s] %s\n", static_cast<int>(level_name(l).size()), level_name(l).data(),
               static_cast<int>(target.size()), target.data(), message.c_str());
}

}  // namespace glisk::log
