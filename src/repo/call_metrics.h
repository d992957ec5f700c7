// CallMetrics: records one repository call when it goes, as the queue and upload-wait guards
// do: the counter `counter` and, when given, the histogram `histogram` of the elapsed
// seconds, labelled "completed" ("true" only after complete()) and, for a queue, "queue".
// An abandoned or failed call records "false". Nothing is recorded without a recorder.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "metrics/metrics.h"

namespace vex::repo {

class CallMetrics {
 public:
  CallMetrics(const char* counter, const char* histogram,
              std::optional<std::string> queue = std::nullopt)
      : counter_(counter),
        histogram_(histogram),
        queue_(std::move(queue)),
        start_(std::chrono::steady_clock::now()) {}
  CallMetrics(const CallMetrics&) = delete;
  CallMetrics& operator=(const CallMetrics&) = delete;
  ~CallMetrics() {
    if (!metrics::has_recorder()) return;
    const char* done = completed_ ? "true" : "false";
    metrics::Labels labels = queue_
                                 ? metrics::make_labels({{"completed", done}, {"queue", *queue_}})
                                 : metrics::make_labels({{"completed", done}});
    if (histogram_) {
      double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      metrics::record_histogram(histogram_, secs, labels);
    }
    metrics::increment_counter(counter_, 1, labels);
  }
  void complete() { completed_ = true; }

 private:
  const char* counter_;
  const char* histogram_;
  std::optional<std::string> queue_;
  std::chrono::steady_clock::time_point start_;
  bool completed_ = false;
};

}  // namespace vex::repo
