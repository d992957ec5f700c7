#include "http/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vex::http {
namespace {

std::mutex sink_mutex;
LogSink& sink() {
  static LogSink s;
  return s;
}

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "?";
}

}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  LogSink copy;
  {
    std::lock_guard lock(sink_mutex);
    copy = sink();
  }
  if (copy) {
    copy(level, target, message);
    return;
  }
  if (level < LogLevel::Warn) return;
  std::string line = std::string(level_name(level)) + " " + std::string(target) + ": " +
                     std::string(message) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace vex::http
