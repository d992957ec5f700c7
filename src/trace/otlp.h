// Span export to an OpenTelemetry collector over OTLP/gRPC: a layer that turns closed spans
// into OTLP spans, and a batch exporter that sends them from a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "trace/log_layer.h"
#include "trace/propagation.h"
#include "trace/trace.h"

namespace opentelemetry::proto::trace::v1 {
class Span;
}

namespace vex::trace {

struct OtlpOptions {
  std::string url;  // "http://host:port" (plain) or "https://host:port" (TLS)
  std::string service_name = "vexilo";
  std::size_t max_batch = 512;
  std::size_t max_queue = 2048;  // spans beyond it are dropped until the next send
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds export_timeout{10000};
};

class OtlpLayer final : public Layer, public ContextStore {
 public:
  // The gRPC target of the URL ("host:port"), or none when it is not http(s) with a host.
  static std::optional<std::string> grpc_target(std::string_view url, bool* tls = nullptr);

  OtlpLayer(OtlpOptions options, Filter filter);
  ~OtlpLayer() override;

  bool enabled(const Callsite& cs) const override;
  void on_new_span(const Span& span) override;
  void on_record(const Span& span, std::string_view field, const FieldValue& value) override;
  void on_event(const Event& event) override;
  void on_close(const SpanData& span) override;

  void set_remote_parent(const Span& span, const TraceContext& parent) override;
  std::optional<TraceContext> context_of(const Span& span) const override;

  // Sends what is queued and waits until it has gone (or failed).
  void flush();
  // Sends what is queued, then stops the exporter thread. Later spans are dropped.
  void shutdown();

  std::uint64_t exported() const;
  std::uint64_t failed() const;
  std::uint64_t dropped() const;

 private:
  struct Record;
  struct Exporter;
  bool passes(const Callsite& cs) const { return !filter_ || filter_(cs.target, cs.level); }
  void run();

  OtlpOptions options_;
  Filter filter_;

  mutable std::mutex spans_mu_;
  std::unordered_map<const SpanData*, std::unique_ptr<Record>> open_;

  mutable std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::condition_variable flushed_cv_;
  std::deque<std::unique_ptr<opentelemetry::proto::trace::v1::Span>> queue_;
  std::uint64_t enqueued_ = 0, handled_ = 0;
  std::uint64_t exported_ = 0, failed_ = 0, dropped_ = 0;
  bool flush_requested_ = false;
  bool stopping_ = false;
  bool stopped_ = false;  // the exporter thread has finished
  std::unique_ptr<Exporter> exporter_;
  std::thread thread_;
};

}  // namespace vex::trace
