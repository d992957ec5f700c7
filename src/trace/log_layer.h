// Log lines: the layer that writes events to standard output in one of four formats, and the
// per-layer filter every output layer uses.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "trace/trace.h"

namespace vex::trace {

// Whether a span or event at `target` and `level` passes one layer's filter. An empty filter
// passes everything.
using Filter = std::function<bool(std::string_view target, Level level)>;

enum class LogStyle { Compact, Json, Normal, Pretty };

// Where finished lines go; each call is one whole line (or one multi-line block) and is
// written in one piece.
using LineSink = std::function<void(std::string_view text)>;

// Writes to standard output, flushed per line, under a process-wide lock.
LineSink stdout_sink();

// "2026-12-21T15:49:44.123456Z": the current time, UTC, microseconds.
std::string utc_timestamp();

class LogLayer final : public Layer {
 public:
  LogLayer(LogStyle style, Filter filter, LineSink sink = stdout_sink());

  bool enabled(const Callsite& cs) const override;
  void on_event(const Event& event) override;

  // The text of one event as this layer writes it, with a line break at the end.
  std::string format(const Event& event, std::string_view timestamp) const;

 private:
  bool passes(const Callsite& cs) const;

  LogStyle style_;
  Filter filter_;
  LineSink sink_;
};

}  // namespace vex::trace
