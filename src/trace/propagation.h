// W3C Trace Context: the "traceparent" and "tracestate" headers with which a request
// continues a trace begun by its caller, and with which outgoing requests pass ours on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trace/trace.h"

namespace vex::trace {

struct TraceContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool operator==(const TraceContext&) const = default;
};

// "00-<32 hex>-<16 hex>-<2 hex>"; lower-case hex only, all-zero ids and version "ff" refused.
// A later version may append fields after a further "-", which are ignored.
std::optional<TraceContext> parse_traceparent(std::string_view traceparent,
                                              std::string_view tracestate = {});
std::string format_traceparent(const TraceContext& ctx);

// What keeps trace ids for spans (the OpenTelemetry export layer).
class ContextStore {
 public:
  virtual ~ContextStore() = default;
  virtual void set_remote_parent(const Span& span, const TraceContext& parent) = 0;
  virtual std::optional<TraceContext> context_of(const Span& span) const = 0;
};

// Installs the W3C propagator as the process-wide one (replacing any earlier one).
void install_w3c_propagator();
bool w3c_propagator_installed() noexcept;
// The store the propagator reads and writes; null when no export layer is installed.
void set_context_store(ContextStore* store) noexcept;

// Continues the caller's trace in `span` (a request span, just made) when the headers hold a
// valid context. Does nothing without the propagator or an export layer.
void extract_parent(const Span& span, std::string_view traceparent,
                    std::string_view tracestate);
// The context to send on with an outgoing request made inside `span`, if any.
std::optional<TraceContext> inject_context(const Span& span);

}  // namespace vex::trace
