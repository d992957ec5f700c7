#include "core/span_trace.h"

#include <atomic>

#include <fmt/format.h>

namespace vex {

namespace {
std::atomic<SpanTrace::CaptureHook> capture_hook{nullptr};
}  // namespace

SpanTrace SpanTrace::capture() {
  if (CaptureHook hook = capture_hook.load(std::memory_order_acquire)) return hook();
  return SpanTrace();
}

void SpanTrace::set_capture_hook(CaptureHook hook) noexcept {
  capture_hook.store(hook, std::memory_order_release);
}

std::string SpanTrace::render() const {
  std::string out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const SpanFrame& f = frames_[i];
    if (i != 0) out += '\n';
    if (f.target.empty()) {
      out += fmt::format("{:>4}: {}", i, f.name);
    } else {
      out += fmt::format("{:>4}: {}::{}", i, f.target, f.name);
    }
    if (!f.fields.empty()) {
      out += "\n           with";
      for (const auto& [key, value] : f.fields) out += fmt::format(" {}={}", key, value);
    }
  }
  return out;
}

}  // namespace vex
