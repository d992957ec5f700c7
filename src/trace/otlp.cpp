/*
 * Builds an OpenTelemetry span for each exported span while it is open and sends the closed ones
 * in batches over gRPC. The layer callbacks keep a Record per span in open_, keyed by the SpanData
 * address and guarded by spans_mu_; on_close takes it out, completes it and puts the result in
 * queue_, guarded by q_mu_. The thread in run() drains that queue and counts the outcome, which
 * flush() and shutdown() wait for. The two mutexes are never held together, and neither is held
 * during the gRPC call, so span callbacks do not wait for the network.
 */
#include "trace/otlp.h"

#include <chrono>
#include <random>

#include <grpcpp/grpcpp.h>

#include "core/version.h"
#include "trace/proto/trace_service.grpc.pb.h"

namespace vex::trace {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_collector = opentelemetry::proto::collector::trace::v1;

namespace {

std::uint64_t now_unix_nanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Fills the id from 64-bit draws, low byte first: 16 bytes take two draws, 8 bytes take one. An
// all-zero id is invalid in a trace context, so such a result is drawn again. The generator is per
// thread and needs no lock.
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, N> out{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t r = rng();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  } while (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  return out;
}

// The raw bytes, not hex; the explicit length keeps zero bytes inside the id.
template <std::size_t N>
std::string id_bytes(const std::array<std::uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

// AnyValue has only a signed integer, so an unsigned value above INT64_MAX goes out as decimal
// text: 9223372036854775808 becomes a string, while 9223372036854775807 stays an integer.
void set_value(pb_common::AnyValue* out, const FieldValue& v) {
  std::visit(
      [out](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) out->set_bool_value(x);
        else if constexpr (std::is_same_v<X, std::int64_t>) out->set_int_value(x);
        else if constexpr (std::is_same_v<X, std::uint64_t>) {
          if (x <= static_cast<std::uint64_t>(INT64_MAX)) out->set_int_value(static_cast<std::int64_t>(x));
          else out->set_string_value(std::to_string(x));
        } else if constexpr (std::is_same_v<X, double>) out->set_double_value(x);
        else out->set_string_value(x);
      },
      v);
}

// Keys stay unique: a second value for a key replaces the first in place, so an event field named
// "level" overrides the attribute the layer set itself.
void add_attribute(google::protobuf::RepeatedPtrField<pb_common::KeyValue>* attrs,
                   std::string_view key, const FieldValue& v) {
  for (auto& kv : *attrs) {
    if (kv.key() == key) {
      set_value(kv.mutable_value(), v);
      return;
    }
  }
  auto* kv = attrs->Add();
  kv->set_key(std::string(key));
  set_value(kv->mutable_value(), v);
}

}  // namespace

// An open span on its way to export. The ids stay outside the protobuf until on_close, because
// children copy them and set_remote_parent may still change them.
struct OtlpLayer::Record {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::optional<std::array<std::uint8_t, 8>> parent_id;
  std::string trace_state;
  std::uint8_t flags = 1;
  pb_trace::Span span;

  // Fields with a meaning of their own in OpenTelemetry, rather than attributes.
  void apply(std::string_view field, const FieldValue& value) {
    std::string text = render(value);
    if (field == "otel.kind") {
      if (text == "client") span.set_kind(pb_trace::Span::SPAN_KIND_CLIENT);
      else if (text == "server") span.set_kind(pb_trace::Span::SPAN_KIND_SERVER);
      else if (text == "producer") span.set_kind(pb_trace::Span::SPAN_KIND_PRODUCER);
      else if (text == "consumer") span.set_kind(pb_trace::Span::SPAN_KIND_CONSUMER);
      else span.set_kind(pb_trace::Span::SPAN_KIND_INTERNAL);
    } else if (field == "otel.status_code") {
      span.mutable_status()->set_code(text == "error" || text == "ERROR"
                                          ? pb_trace::Status::STATUS_CODE_ERROR
                                          : pb_trace::Status::STATUS_CODE_OK);
    } else if (field == "otel.status_message") {
      span.mutable_status()->set_message(text);
    } else if (field == "otel.name") {
      span.set_name(text);
    } else {
      add_attribute(span.mutable_attributes(), field, value);
    }
  }
};

struct OtlpLayer::Exporter {
  std::unique_ptr<pb_collector::TraceService::Stub> stub;
  pb_trace::ResourceSpans shell;  // resource and scope, without spans
};

std::optional<std::string> OtlpLayer::grpc_target(std::string_view url, bool* tls) {
  std::string_view rest;
  bool secure;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
    secure = false;
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    secure = true;
  } else {
    return std::nullopt;
  }
  // The path goes first, so that an '@' in the path or query is not taken for the end of the user
  // part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::nullopt;
  if (tls) *tls = secure;
  std::string target(rest);
  // gRPC wants an explicit port; OTLP/gRPC's well-known one is 4317.
  bool has_port = target.back() != ']' && target.rfind(':') != std::string::npos &&
                  (target.front() != '[' || target.find("]:") != std::string::npos);
  if (!has_port) target += secure ? ":443" : ":80";
  return target;
}

OtlpLayer::OtlpLayer(OtlpOptions options, Filter filter)
    : options_(std::move(options)), filter_(std::move(filter)), exporter_(std::make_unique<Exporter>()) {
  bool tls = false;
  // A URL that grpc_target refuses is used as the gRPC target unchanged; tls is then still false,
  // so the channel is plaintext.
  std::string target = grpc_target(options_.url, &tls).value_or(options_.url);
  auto creds = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                   : grpc::InsecureChannelCredentials();
  exporter_->stub = pb_collector::TraceService::NewStub(grpc::CreateChannel(target, creds));
  auto* attr = exporter_->shell.mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value(options_.service_name);
  // Exactly one scope entry is added, which run() relies on when it takes mutable_scope_spans(0).
  auto* scope = exporter_->shell.add_scope_spans()->mutable_scope();
  scope->set_name(kName);
  scope->set_version(kVersion);
  // Started last, because run() uses the stub and the shell at once.
  thread_ = std::thread([this] { run(); });
}

OtlpLayer::~OtlpLayer() { shutdown(); }

bool OtlpLayer::enabled(const Callsite& cs) const { return passes(cs); }

void OtlpLayer::on_new_span(const Span& span) {
  const Callsite& cs = span.data()->callsite();
  if (!passes(cs)) return;
  auto rec = std::make_unique<Record>();
  rec->span_id = random_id<8>();
  // Held from the search to the insertion, since `parent` points into a record that open_ owns.
  std::lock_guard lock(spans_mu_);
  // The nearest exported ancestor is the parent; spans this layer does not see are skipped.
  const Record* parent = nullptr;
  for (const SpanData* p = span.data()->parent().get(); p != nullptr; p = p->parent().get()) {
    auto it = open_.find(p);
    if (it != open_.end()) {
      parent = it->second.get();
      break;
    }
  }
  if (parent) {
    rec->trace_id = parent->trace_id;
    rec->parent_id = parent->span_id;
    rec->trace_state = parent->trace_state;
    rec->flags = parent->flags;
  } else {
    // A root starts a trace of its own and keeps the default flags of 1, which is the sampled bit.
    rec->trace_id = random_id<16>();
  }
  rec->span.set_name(cs.name);
  rec->span.set_kind(pb_trace::Span::SPAN_KIND_INTERNAL);
  rec->span.set_start_time_unix_nano(now_unix_nanos());
  add_attribute(rec->span.mutable_attributes(), "code.namespace", std::string(cs.target));
  add_attribute(rec->span.mutable_attributes(), "code.filepath", std::string(cs.file));
  add_attribute(rec->span.mutable_attributes(), "code.lineno", static_cast<std::int64_t>(cs.line));
  add_attribute(rec->span.mutable_attributes(), "level", std::string(level_name(cs.level)));
  // Applied after the defaults, so that "otel.name" and "otel.kind" can replace the name and kind
  // set above.
  for (const auto& [k, v] : span.data()->fields()) rec->apply(k, v);
  open_[span.data()] = std::move(rec);
}

void OtlpLayer::on_record(const Span& span, std::string_view field, const FieldValue& value) {
  std::lock_guard lock(spans_mu_);
  auto it = open_.find(span.data());
  if (it != open_.end()) it->second->apply(field, value);
}

void OtlpLayer::on_event(const Event& event) {
  if (!passes(event.callsite)) return;
  std::lock_guard lock(spans_mu_);
  // Attaches the event to the nearest exported span, starting with the current one. With no such
  // span the event is not exported.
  for (const SpanData* s = event.span.data(); s != nullptr; s = s->parent().get()) {
    auto it = open_.find(s);
    if (it == open_.end()) continue;
    auto* ev = it->second->span.add_events();
    ev->set_time_unix_nano(now_unix_nanos());
    ev->set_name(event.message);
    add_attribute(ev->mutable_attributes(), "level", std::string(level_name(event.callsite.level)));
    add_attribute(ev->mutable_attributes(), "target", std::string(event.callsite.target));
    for (const auto& [k, v] : event.fields) add_attribute(ev->mutable_attributes(), k, v);
    // Only an unset status is raised to error, so a status given through "otel.status_code" wins
    // over later error events.
    if (event.callsite.level == Level::Error &&
        it->second->span.status().code() == pb_trace::Status::STATUS_CODE_UNSET) {
      it->second->span.mutable_status()->set_code(pb_trace::Status::STATUS_CODE_ERROR);
    }
    return;
  }
}

void OtlpLayer::on_close(const SpanData& data) {
  std::unique_ptr<Record> rec;
  {
    // Erasing the entry here matters beyond memory: a later SpanData may get the same address and
    // must not find this record. The lock ends with the block, before q_mu_ is taken.
    std::lock_guard lock(spans_mu_);
    auto it = open_.find(&data);
    if (it == open_.end()) return;
    rec = std::move(it->second);
    open_.erase(it);
  }
  auto span = std::make_unique<pb_trace::Span>(std::move(rec->span));
  span->set_trace_id(id_bytes(rec->trace_id));
  span->set_span_id(id_bytes(rec->span_id));
  if (rec->parent_id) span->set_parent_span_id(id_bytes(*rec->parent_id));
  if (!rec->trace_state.empty()) span->set_trace_state(rec->trace_state);
  span->set_end_time_unix_nano(now_unix_nanos());
  std::lock_guard lock(q_mu_);
  // A full queue drops the new span and keeps the older ones. Dropped spans are not counted in
  // enqueued_, so flush() does not wait for them.
  if (stopping_ || queue_.size() >= options_.max_queue) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  // Wakes the exporter early only for a full batch; smaller amounts wait for the interval, a flush
  // or the shutdown.
  if (queue_.size() >= options_.max_batch) q_cv_.notify_one();
}

// Moves the span into the caller's trace while it keeps its own span id. Call it before child
// spans are made: they copy the trace id, state and flags at creation and are not updated here.
void OtlpLayer::set_remote_parent(const Span& span, const TraceContext& parent) {
  std::lock_guard lock(spans_mu_);
  auto it = open_.find(span.data());
  if (it == open_.end()) return;
  it->second->trace_id = parent.trace_id;
  it->second->parent_id = parent.span_id;
  it->second->trace_state = parent.trace_state;
  it->second->flags = parent.flags;
}

// For a span that this layer filtered out, the answer is the context of its nearest exported
// ancestor, so outgoing requests still join the trace.
std::optional<TraceContext> OtlpLayer::context_of(const Span& span) const {
  std::lock_guard lock(spans_mu_);
  for (const SpanData* s = span.data(); s != nullptr; s = s->parent().get()) {
    auto it = open_.find(s);
    if (it == open_.end()) continue;
    TraceContext ctx;
    ctx.trace_id = it->second->trace_id;
    ctx.span_id = it->second->span_id;
    ctx.flags = it->second->flags;
    ctx.trace_state = it->second->trace_state;
    return ctx;
  }
  return std::nullopt;
}

void OtlpLayer::run() {
  std::unique_lock lock(q_mu_);
  for (;;) {
    // A timeout goes on to the drain as well, so a partial batch waits about one interval at most
    // while the exporter is idle.
    q_cv_.wait_for(lock, options_.interval, [this] {
      return stopping_ || flush_requested_ || queue_.size() >= options_.max_batch;
    });
    // Runs until the queue is empty, including spans that arrive during an export. With 1200
    // queued and a max_batch of 512, the batches are 512, 512 and 176.
    while (!queue_.empty()) {
      pb_collector::ExportTraceServiceRequest req;
      auto* rs = req.add_resource_spans();
      *rs = exporter_->shell;
      auto* spans = rs->mutable_scope_spans(0)->mutable_spans();
      std::size_t n = 0;
      while (!queue_.empty() && n < options_.max_batch) {
        // The request takes ownership of the released pointer and frees the span with itself.
        spans->AddAllocated(queue_.front().release());
        queue_.pop_front();
        ++n;
      }
      // Released for the call, which may last up to export_timeout, so that on_close can go on
      // queueing.
      lock.unlock();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + options_.export_timeout);
      pb_collector::ExportTraceServiceResponse resp;
      grpc::Status status = exporter_->stub->Export(&ctx, req, &resp);
      lock.lock();
      // A failed batch is dropped: the service must not wait on, or grow for, its collector.
      if (status.ok()) exported_ += n;
      else failed_ += n;
      // Counts failed spans too; otherwise flush() would wait forever after a failed export.
      handled_ += n;
    }
    flush_requested_ = false;
    // The lock has been held since the queue was seen empty, and on_close refuses spans once
    // stopping_ is set, so nothing is left behind.
    if (stopping_) stopped_ = true;
    flushed_cv_.notify_all();
    if (stopped_) return;
  }
}

void OtlpLayer::flush() {
  std::unique_lock lock(q_mu_);
  if (stopped_) return;
  // Only spans queued by now are waited for. A request made during an export is met by the same
  // drain, so run() may clear the flag afterwards.
  std::uint64_t target = enqueued_;
  flush_requested_ = true;
  q_cv_.notify_one();
  flushed_cv_.wait(lock, [&] { return handled_ >= target || stopped_; });
}

void OtlpLayer::shutdown() {
  {
    std::lock_guard lock(q_mu_);
    if (stopping_) return;
    // Set under the lock, so that run() cannot miss it between testing its condition and going to
    // sleep. The lock is released before the join because run() needs it to finish.
    stopping_ = true;
  }
  q_cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t OtlpLayer::exported() const {
  std::lock_guard lock(q_mu_);
  return exported_;
}
std::uint64_t OtlpLayer::failed() const {
  std::lock_guard lock(q_mu_);
  return failed_;
}
std::uint64_t OtlpLayer::dropped() const {
  std::lock_guard lock(q_mu_);
  return dropped_;
}

}  // namespace vex::trace
