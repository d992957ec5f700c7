// glisk leveled logging facade. Every message has a target named after its module
// ("glisk::pagecache", ...). The level is checked against a process-wide maximum
// before the message is formatted, so a disabled trace line costs one atomic load.
//
//   GLISK_TRACE("glisk::pagecache", "pulled pid {}", pid);
//   glisk::log::set_max_level(glisk::log::Level::Trace);
//   glisk::log::set_sink(...)   // for tests; the default writes to stderr
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/fmt.h"

namespace glisk::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::atomic<int>& max_level_cell();

inline bool enabled(Level l) {
  return static_cast<int>(l) <= max_level_cell().load(std::memory_order_relaxed);
}
void set_max_level(Level l);
Level max_level();

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
// Replaces the output of every message; an empty sink restores stderr.
void set_sink(Sink sink);
void write(Level l, std::string_view target, const std::string& message);

std::string_view level_name(Level l);

}  // namespace glisk::log

#define GLISK_LOG(level, target, ...)                                         \
  do {                                                                        \
    if (::glisk::log::enabled(level)) {                                       \
      ::glisk::log::write(level, target, ::glisk::format(__VA_ARGS__));       \
    }                                                                         \
  } while (0)

#define GLISK_ERROR(target, ...) GLISK_LOG(::glisk::log::Level::Error, target, __VA_ARGS__)
#define GLISK_WARN(target, ...) GLISK_LOG(::glisk::log::Level::Warn, target, __VA_ARGS__)
#define GLISK_INFO(target, ...) GLISK_LOG(::glisk::log::Level::Info, target, __VA_ARGS__)
#define GLISK_DEBUG(target, ...) GLISK_LOG(::glisk::log::Level::Debug, target, __VA_ARGS__)
#define GLISK_TRACE(target, ...) GLISK_LOG(::glisk::log::Level::Trace, target, __VA_ARGS__)
