// A small OTLP/gRPC trace collector on a loopback port chosen by the kernel, keeping every
// span it receives with its resource's service name.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "trace/proto/trace_service.grpc.pb.h"

namespace vex::testing {

// One span flattened out of an export request. The service name sits on the enclosing resource,
// not on the span message, so it is copied beside each span.
struct ReceivedSpan {
  std::string service_name;
  opentelemetry::proto::trace::v1::Span span;
};

// The gRPC server calls Export on its own threads while the test reads, so spans_ is touched only
// under mu_ and both readers return copies.
class Collector final : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
 public:
  Collector() {
    grpc::ServerBuilder b;
    // Port 0 lets the kernel choose; gRPC writes the chosen port into port_ when BuildAndStart
    // succeeds, so url() is meaningful once the constructor is done.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // spans_, cv_ and mu_ are declared after server_ and so destroyed before it. Shutting down here
  // ends the running handlers while those members still exist.
  ~Collector() override { server_->Shutdown(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  grpc::Status Export(grpc::ServerContext*,
                      const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* req,
                      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu_);
    for (const auto& rs : req->resource_spans()) {
      // Starts empty for each resource, so a resource without the attribute gives an empty name
      // and not the previous one's.
      std::string service;
      for (const auto& kv : rs.resource().attributes()) {
        if (kv.key() == "service.name") service = kv.value().string_value();
      }
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) spans_.push_back({service, s});
      }
    }
    // Signalled once the whole request is stored, so wait_for() can return more than n spans but
    // never part of a request.
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // Waits (up to a generous bound) until at least n spans have arrived.
  std::vector<ReceivedSpan> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also covers spans that came before the call. On a timeout the result is simply
    // shorter than n, so callers check its size.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return spans_.size() >= n; });
    return spans_;
  }
  std::vector<ReceivedSpan> spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedSpan> spans_;
};

inline std::string attribute(const opentelemetry::proto::trace::v1::Span& s, std::string_view key) {
  for (const auto& kv : s.attributes()) {
    if (kv.key() != key) continue;
    const auto& v = kv.value();
    if (v.has_string_value()) return v.string_value();
    if (v.has_int_value()) return std::to_string(v.int_value());
    if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
    if (v.has_double_value()) return std::to_string(v.double_value());
  }
  return "<none>";
}

}  // namespace vex::testing
