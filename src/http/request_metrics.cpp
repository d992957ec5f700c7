#include "http/request_metrics.h"

#include <atomic>
#include <chrono>

#include "http/metrics_hook.h"

namespace vex::http {
namespace {

std::atomic<MetricsRecorder*> recorder{nullptr};

// Records the completion of one request when dropped.
class RequestMetricsGuard {
 public:
  explicit RequestMetricsGuard(std::string path)
      : start_(std::chrono::steady_clock::now()), path_(std::move(path)) {}
  RequestMetricsGuard(const RequestMetricsGuard&) = delete;
  RequestMetricsGuard& operator=(const RequestMetricsGuard&) = delete;
  ~RequestMetricsGuard() {
    MetricsRecorder* r = metrics_recorder();
    if (!r) return;
    MetricLabels labels{{"path", path_}};
    if (status_) labels.emplace_back("status", *status_);
    auto elapsed = std::chrono::steady_clock::now() - start_;
    double seconds = std::chrono::duration<double>(elapsed).count();
    r->increment_counter("vexilo.request.complete", labels, 1);
    r->record_histogram("vexilo.request.timings", labels, seconds);
  }
  void set_status(unsigned code) { status_ = status_label(code); }

 private:
  std::chrono::steady_clock::time_point start_;
  std::string path_;
  std::optional<std::string> status_;
};

}  // namespace

void set_metrics_recorder(MetricsRecorder* r) { recorder.store(r); }
MetricsRecorder* metrics_recorder() { return recorder.load(std::memory_order_acquire); }

std::string path_label(const std::optional<std::string>& pattern) {
  if (!pattern) return "None";
  std::string out = "Some(\"";
  for (char c : *pattern) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += "\")";
  return out;
}

Middleware request_metrics() {
  return [](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    std::string path = path_label(req.route_pattern());
    if (MetricsRecorder* r = metrics_recorder())
      r->increment_counter("vexilo.request.start", {{"path", path}}, 1);
    // Dropped without a status when the request is abandoned before its response.
    auto guard = std::make_shared<RequestMetricsGuard>(std::move(path));
    Response res = co_await next(req);
    guard->set_status(res.status_code());
    // Recorded when the response has been written to its end or dropped; a response without
    // a body records at once.
    if (res.has_body()) res.keepers.push_back(std::move(guard));
    co_return res;
  };
}

}  // namespace vex::http
