// SpanTrace: the chain of tracing spans that were open when an error was made.
//
// Core sits below the tracing library, so it cannot ask for the open spans itself. The
// tracing library installs a capture hook at start-up; until then (and in programs that
// never install one) every capture gives an empty trace.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vex {

// One open span: its name, its target and its recorded fields as rendered text.
struct SpanFrame {
  std::string name;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;

  bool operator==(const SpanFrame&) const = default;
};

class SpanTrace {
 public:
  using CaptureHook = SpanTrace (*)();

  SpanTrace() = default;
  // Frames innermost first: frames()[0] is the span that was current.
  explicit SpanTrace(std::vector<SpanFrame> frames) : frames_(std::move(frames)) {}

  // The trace of the calling context, through the installed hook.
  static SpanTrace capture();
  // Installs the hook (null removes it). Safe to call while other threads capture.
  static void set_capture_hook(CaptureHook hook) noexcept;

  const std::vector<SpanFrame>& frames() const noexcept { return frames_; }
  bool empty() const noexcept { return frames_.empty(); }

  // One block per frame, innermost first:
  //    0: target::name
  //             with field=value field2=value2
  std::string render() const;

 private:
  std::vector<SpanFrame> frames_;
};

}  // namespace vex
