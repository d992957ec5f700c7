/*
 * Wraps each request in a span and records how it ended. The middleware opens the span from the
 * request alone, links it to the caller's trace, runs the rest of the chain inside it, then hands
 * the response to record_outcome. That sets the status fields and, when the response carries error
 * text, logs one event whose level depends on the status and on whether the client is still there.
 */
#include "http/request_tracing.h"

#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "trace/instrument.h"
#include "trace/propagation.h"
#include "trace/trace.h"

namespace vex::http {
namespace {

std::string header_or_empty(const Request& req, std::string_view name) {
  auto v = req.header(name);
  return v ? std::string(*v) : std::string();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string flavor(unsigned version) {
  // The version is major times ten plus minor, so 11 is "1.1" and 20 would be "2.0".
  if (version == 10) return "1.0";
  if (version == 11) return "1.1";
  return fmt::format("{}.{}", version / 10, version % 10);
}

trace::Span make_request_span(const Request& req, const std::string& route) {
  // The span name is built from the method and route pattern, not the target, so requests for
  // different files of one route share a name.
  const std::string method(to_string(req.method()));
  return VEX_SPAN(trace::Level::Info, kRequestTracingTarget, "HTTP request",
                  {"http.method", method},
                  {"http.route", route},
                  {"http.flavor", flavor(req.head().version())},
                  {"http.scheme", "http"},
                  {"http.host", header_or_empty(req, "host")},
                  {"http.client_ip", req.peer().address().to_string()},
                  {"http.user_agent", header_or_empty(req, "user-agent")},
                  {"http.target", redacted_target(req.target())},
                  {"otel.name", fmt::format("HTTP {} {}", method, route)},
                  {"otel.kind", "server"},
                  {"request_id", Uuid::new_v4().to_string()});
}

// A failure of a request whose client has gone reaches nobody: it is logged at DEBUG.
void record_outcome(const trace::Span& span, const Response& res, bool client_left) {
  const unsigned status = res.status_code();
  span.record("http.status_code", trace::FieldValue(std::uint64_t{status}));
  // Only a status of 500 or more marks the span as failed; a 404 is still "OK" here, though it can
  // be logged as a warning below.
  span.record("otel.status_code", trace::FieldValue(std::string(status >= 500 ? "ERROR" : "OK")));
  if (status < 400) return;
  std::string error = response_error_text(res);
  if (error.empty()) return;
  span.record("exception.message", trace::FieldValue(error));
  // The message may come from error_detail, which the client does not see; the details keep the
  // text that was actually sent.
  if (const std::string* body = res.text()) span.record("exception.details", trace::FieldValue(*body));
  // The span is entered so that the event below belongs to it; the guard has to stay alive until
  // the event is logged.
  auto entered = span.enter();
  // Tested before the status, so even a 500 is only a DEBUG event once the client has gone.
  if (client_left) {
    VEX_EVENT(trace::Level::Debug, kRequestTracingTarget,
              "Error encountered while processing the incoming HTTP request: {}", error);
  } else if (status < 500) {
    VEX_EVENT(trace::Level::Warn, kRequestTracingTarget,
              "Error encountered while processing the incoming HTTP request: {}", error);
  } else {
    VEX_EVENT(trace::Level::Error, kRequestTracingTarget,
              "Error encountered while processing the incoming HTTP request: {}", error);
  }
}

}  // namespace

std::string response_error_text(const Response& res) {
  if (res.status_code() < 400) return {};
  if (!res.error_detail.empty()) return res.error_detail;
  const std::string* body = res.text();
  if (!body || body->empty()) return {};
  // Parsing with exceptions off gives a discarded value for plain text, which is no object, so the
  // body is returned as it stands. {"code":"x","msg":"gone"} gives "gone"; without a string "msg"
  // the whole JSON text is returned.
  auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_object()) {
    auto msg = json.find("msg");
    if (msg != json.end() && msg->is_string()) return msg->get<std::string>();
  }
  return *body;
}

Middleware request_tracing() {
  return [](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    const std::string route = req.route_pattern().value_or("default");
    trace::Span span = make_request_span(req, route);
    if (span) {
      // The parent is set before the context is read back, so that the recorded trace_id is that
      // of the trace the span has joined.
      trace::extract_parent(span, header_or_empty(req, "traceparent"),
                            header_or_empty(req, "tracestate"));
      if (auto ctx = trace::inject_context(span)) span.record("trace_id", trace::FieldValue(hex(ctx->trace_id)));
    }
    Response res = co_await trace::instrument(span, next(req));
    // Read before this coroutine returns, because client_left() is false once the server has
    // cleared its link. If the handler throws, this line is not reached and no status is recorded.
    record_outcome(span, res, req.client_left());
    co_return res;
  };
}

}  // namespace vex::http
