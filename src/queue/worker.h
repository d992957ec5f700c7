// The job workers: claim one job at a time from a queue, run it with its heartbeat, complete
// it, and start over after any error.
//
// A worker never stops by itself. Errors of its own loop (a failed claim, a failed job, a
// failed completion) are logged and followed by a pause: the long one after a lost database
// connection or a failed store, a brief one after any other error, so that a claim that keeps
// failing does not spin. A completion that failed is retried after the pause, before the worker
// claims again: the job's row still names the worker, and a job left to go stale would run
// twice. An exception thrown inside a job completes nothing: it is logged like an error, the
// job stays claimed until its heartbeat is stale, when the repository hands it out again, and
// the worker goes on under a new name.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/alias.h"
#include "core/error.h"
#include "core/result.h"
#include "repo/repo.h"

namespace vex::queue {

inline constexpr const char* kQueueTarget = "vexilo::queue";

using JobOutcome = Result<void, Error>;
using JobFuture = boost::asio::awaitable<JobOutcome>;
// Builds the work of one job from its payload; the context is bound by the worker.
using JobFn = std::function<JobFuture(nlohmann::json)>;

struct WorkerTimings {
  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(5);
  // After an error that is a lost database connection.
  std::chrono::steady_clock::duration connection_pause = std::chrono::seconds(10);
  // After any other error of the loop.
  std::chrono::steady_clock::duration error_pause = std::chrono::milliseconds(100);
};

inline WorkerTimings cleanup_timings() { return WorkerTimings{}; }
inline WorkerTimings process_timings() {
  WorkerTimings t;
  t.connection_pause = std::chrono::seconds(3);
  return t;
}

// Times and counts one job run: "vexilo.job.start" when made; "vexilo.job.duration" and
// "vexilo.job.end" with "completed" when dropped.
class JobMetricsGuard {
 public:
  static JobMetricsGuard guard(const Uuid& worker_id, const char* queue);
  JobMetricsGuard(JobMetricsGuard&& o) noexcept;
  JobMetricsGuard(const JobMetricsGuard&) = delete;
  JobMetricsGuard& operator=(const JobMetricsGuard&) = delete;
  JobMetricsGuard& operator=(JobMetricsGuard&&) = delete;
  ~JobMetricsGuard();
  static void disarm(JobMetricsGuard guard);

 private:
  JobMetricsGuard(const char* queue, std::string worker_id);
  std::chrono::steady_clock::time_point start_;
  const char* queue_;
  std::string worker_id_;
  bool armed_ = true;
  bool moved_ = false;
};

// Drives the job to its end, sending a heartbeat for it on a fixed schedule of `period`
// (the first at once), at most one in flight; ticks that find one in flight are used up.
JobFuture run_with_heartbeat(repo::ArcRepo repo, const char* queue, Uuid worker_id, JobId job_id,
                             JobFuture job, std::chrono::steady_clock::duration period);

// The body of a worker task; returns only when the task is dropped.
boost::asio::awaitable<void> run_worker(repo::ArcRepo repo, const char* queue, JobFn job_fn,
                                        WorkerTimings timings);

}  // namespace vex::queue
