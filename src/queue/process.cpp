/*
 * Reports how an ingest job ended, in metrics and in the log, and turns an error into the result
 * stored for the client. The guard reports from its destructor, so an early return or an exception
 * in process_ingest is counted too.
 */
#include "queue/process.h"

#include "metrics/metrics.h"

namespace vex::queue {

IngestCompletionGuard::IngestCompletionGuard(UploadId upload_id)
    : start_(std::chrono::steady_clock::now()), upload_id_(upload_id) {}

IngestCompletionGuard::IngestCompletionGuard(IngestCompletionGuard&& o) noexcept
    : start_(o.start_), upload_id_(o.upload_id_), armed_(o.armed_) {
  // Silences the source, so a guard that is moved along reports once, from its last holder.
  o.moved_ = true;
}

IngestCompletionGuard IngestCompletionGuard::guard(UploadId upload_id) {
  return IngestCompletionGuard(upload_id);
}

// Taking the guard by value ends it with this call: its destructor reports completed as "true",
// and the caller's moved-from guard stays silent.
void IngestCompletionGuard::disarm(IngestCompletionGuard guard) { guard.armed_ = false; }

IngestCompletionGuard::~IngestCompletionGuard() {
  if (moved_) return;
  if (metrics::has_recorder()) {
    auto labels = metrics::make_labels({{"completed", armed_ ? "false" : "true"}});
    metrics::increment_counter("vexilo.background.upload.ingest", 1, labels);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    metrics::record_histogram("vexilo.background.upload.ingest.duration", seconds, labels);
  }
  // Kept outside the recorder check so that the warning appears without metrics too.
  if (armed_) {
    VEX_EVENT(trace::Level::Warn, kProcessTarget,
              "Upload future for {} dropped before completion! This can cause clients to wait forever",
              upload_id_.id.to_string());
  }
}

UploadResult failed_upload(const Error& error) {
  VEX_EVENT(trace::Level::Warn, kProcessTarget, "Failed to ingest\n{}\n{}", error.display_text(),
            error.debug_text());
  return UploadResult(UploadResult::Failure{error.client_message(),
                                            OwnedErrorCode{std::string(error.error_code())}});
}

}  // namespace vex::queue
