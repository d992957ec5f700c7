/*
 * Reads and writes the traceparent header and connects it to whichever ContextStore holds the
 * trace ids of spans. extract_parent parses an incoming header and hands the result to the store;
 * inject_context asks the store for the context to send on. Both do nothing until the propagator
 * is installed and a store is set, which are two separate process-wide atomics.
 */
#include "trace/propagation.h"

#include <atomic>

#include <fmt/format.h>

namespace vex::trace {

namespace {

std::atomic<bool> g_w3c{false};
std::atomic<ContextStore*> g_store{nullptr};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in the header
}

// True only for exactly 2 * N lower-case digits that are not all zero. On failure `out` may be
// partly written.
template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  bool any = false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    any = any || out[i] != 0;
  }
  return any;
}

}  // namespace

std::optional<TraceContext> parse_traceparent(std::string_view tp, std::string_view tracestate) {
  // version(2) - trace-id(32) - parent-id(16) - flags(2)
  if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return std::nullopt;
  std::array<std::uint8_t, 1> version{};
  // Decoded by hand, as the flags are below, because read_hex refuses zero and "00" is valid for
  // both.
  int v_hi = hex_digit(tp[0]), v_lo = hex_digit(tp[1]);
  if (v_hi < 0 || v_lo < 0) return std::nullopt;
  version[0] = static_cast<std::uint8_t>(v_hi << 4 | v_lo);
  if (version[0] == 0xff) return std::nullopt;
  // Version 00 must be exactly 55 characters long; a version 01 header may be longer if character
  // 55 is a '-'.
  if (version[0] == 0 && tp.size() != 55) return std::nullopt;
  if (tp.size() > 55 && tp[55] != '-') return std::nullopt;
  TraceContext ctx;
  if (!read_hex(tp.substr(3, 32), ctx.trace_id)) return std::nullopt;
  if (!read_hex(tp.substr(36, 16), ctx.span_id)) return std::nullopt;
  int f_hi = hex_digit(tp[53]), f_lo = hex_digit(tp[54]);
  if (f_hi < 0 || f_lo < 0) return std::nullopt;
  ctx.flags = static_cast<std::uint8_t>(f_hi << 4 | f_lo);
  ctx.trace_state = std::string(tracestate);
  return ctx;
}

// Writes version 00 whatever version was parsed, and passes all eight flag bits on.
std::string format_traceparent(const TraceContext& ctx) {
  std::string out = "00-";
  for (auto b : ctx.trace_id) out += fmt::format("{:02x}", b);
  out += '-';
  for (auto b : ctx.span_id) out += fmt::format("{:02x}", b);
  out += fmt::format("-{:02x}", ctx.flags);
  return out;
}

void install_w3c_propagator() { g_w3c.store(true, std::memory_order_release); }
bool w3c_propagator_installed() noexcept { return g_w3c.load(std::memory_order_acquire); }
// The store is not owned: it must outlive its use here, so set null before destroying it.
void set_context_store(ContextStore* store) noexcept {
  g_store.store(store, std::memory_order_release);
}

void extract_parent(const Span& span, std::string_view traceparent,
                    std::string_view tracestate) {
  if (span.is_none() || !w3c_propagator_installed()) return;
  ContextStore* store = g_store.load(std::memory_order_acquire);
  if (store == nullptr) return;
  // An invalid header leaves the span in the trace it already has.
  if (auto ctx = parse_traceparent(traceparent, tracestate)) store->set_remote_parent(span, *ctx);
}

std::optional<TraceContext> inject_context(const Span& span) {
  if (span.is_none() || !w3c_propagator_installed()) return std::nullopt;
  ContextStore* store = g_store.load(std::memory_order_acquire);
  if (store == nullptr) return std::nullopt;
  return store->context_of(span);
}

}  // namespace vex::trace
