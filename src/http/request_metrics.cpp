#include "http/request_metrics.h"

#include <chrono>

#include "metrics/metrics.h"

namespace vex::http {
namespace {

// Records the completion of one request when dropped.
class RequestMetricsGuard {
 public:
  explicit RequestMetricsGuard(std::string path)
      : start_(std::chrono::steady_clock::now()), path_(std::move(path)) {}
  RequestMetricsGuard(const RequestMetricsGuard&) = delete;
  RequestMetricsGuard& operator=(const RequestMetricsGuard&) = delete;
  ~RequestMetricsGuard() {
    if (!metrics::has_recorder()) return;
    metrics::Labels labels = status_ ? metrics::make_labels({{"path", path_}, {"status", *status_}})
                                     : metrics::make_labels({{"path", path_}});
    auto elapsed = std::chrono::steady_clock::now() - start_;
    double seconds = std::chrono::duration<double>(elapsed).count();
    metrics::increment_counter("vexilo.request.complete", 1, labels);
    metrics::record_histogram("vexilo.request.timings", seconds, labels);
  }
  void set_status(unsigned code) { status_ = status_label(code); }

 private:
  std::chrono::steady_clock::time_point start_;
  std::string path_;
  std::optional<std::string> status_;
};

}  // namespace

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
    if (metrics::has_recorder())
      metrics::increment_counter("vexilo.request.start", 1, metrics::make_labels({{"path", path}}));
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
