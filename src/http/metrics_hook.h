// The metrics facility as the HTTP layer sees it.
//
// The process installs one recorder (its metrics exporter) before the server starts; without
// one nothing is recorded and requests behave the same. The recorder is used from every
// worker thread at once and must be safe for that.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vex::http {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void increment_counter(std::string_view name, const MetricLabels& labels,
                                 double amount) = 0;
  virtual void record_histogram(std::string_view name, const MetricLabels& labels,
                                double value) = 0;
};

// The recorder stays owned by the caller and must outlive every server; null uninstalls.
void set_metrics_recorder(MetricsRecorder* recorder);
MetricsRecorder* metrics_recorder();

}  // namespace vex::http
