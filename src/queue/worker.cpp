#include "queue/worker.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::queue {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

JobMetricsGuard::JobMetricsGuard(const char* queue, std::string worker_id)
    : start_(Clock::now()), queue_(queue), worker_id_(std::move(worker_id)) {}

JobMetricsGuard::JobMetricsGuard(JobMetricsGuard&& o) noexcept
    : start_(o.start_), queue_(o.queue_), worker_id_(std::move(o.worker_id_)), armed_(o.armed_) {
  o.moved_ = true;
}

JobMetricsGuard JobMetricsGuard::guard(const Uuid& worker_id, const char* queue) {
  JobMetricsGuard g(queue, worker_id.to_string());
  if (metrics::has_recorder()) {
    metrics::increment_counter("vexilo.job.start", 1,
                               metrics::make_labels({{"queue", queue}, {"worker-id", g.worker_id_}}));
  }
  return g;
}

void JobMetricsGuard::disarm(JobMetricsGuard guard) { guard.armed_ = false; }

JobMetricsGuard::~JobMetricsGuard() {
  if (moved_ || !metrics::has_recorder()) return;
  auto labels = metrics::make_labels(
      {{"queue", queue_}, {"worker-id", worker_id_}, {"completed", armed_ ? "false" : "true"}});
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  metrics::record_histogram("vexilo.job.duration", seconds, labels);
  metrics::increment_counter("vexilo.job.end", 1, labels);
}

namespace {

asio::awaitable<void> wait_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// Heartbeats on a fixed schedule from the moment it starts, one at a time. Ticks that fall
// due while a heartbeat is in flight are used up; ticks missed while the thread was held up
// find the first of them in flight, so they start one heartbeat, not a burst.
asio::awaitable<void> heartbeats(repo::ArcRepo repo, const char* queue, Uuid worker_id,
                                 JobId job_id, Clock::duration period) {
  const Clock::time_point start = Clock::now();
  std::int64_t tick = 0;
  for (;;) {
    co_await wait_until(start + tick * period);
    auto beat = co_await repo->heartbeat(queue, worker_id, job_id);
    if (!beat) VEX_EVENT(trace::Level::Warn, kQueueTarget, "Failed heartbeat\n{}", beat.error().log_form());
    tick = (Clock::now() - start) / period + 1;
  }
}

asio::awaitable<std::optional<JobOutcome>> into_optional(JobFuture job) {
  co_return std::optional<JobOutcome>(co_await std::move(job));
}

asio::awaitable<JobOutcome> run_job(repo::ArcRepo repo, const char* queue, Uuid worker_id,
                                    JobId job_id, const JobFn& job_fn, nlohmann::json payload,
                                    Clock::duration period) {
  JobFuture job = job_fn(std::move(payload));
  co_return co_await run_with_heartbeat(std::move(repo), queue, worker_id, job_id, std::move(job),
                                        period);
}

// `owed` names a job that ran and whose completion failed: the worker completes it before it
// claims again. Its row still names the worker, which holds one claim at a time, and a job
// left to go stale would run a second time.
asio::awaitable<Result<void, Error>> claim_and_run_one(const repo::ArcRepo& repo, const char* queue,
                                                       Uuid worker_id, const JobFn& job_fn,
                                                       Clock::duration period,
                                                       std::optional<JobId>& owed) {
  if (owed) {
    auto completed = co_await repo->complete_job(queue, worker_id, *owed);
    if (!completed) co_return Err(Error(std::move(completed).error()));
    owed.reset();
  }
  auto popped = co_await repo->pop(queue, worker_id);
  if (!popped) co_return Err(Error(std::move(popped).error()));
  JobId job_id = popped.value().first;
  nlohmann::json payload = std::move(popped.value().second);

  auto running = VEX_SPAN(trace::Level::Info, kQueueTarget, "Running Job");
  JobMetricsGuard guard = JobMetricsGuard::guard(worker_id, queue);
  JobOutcome outcome = co_await trace::instrument(
      std::move(running), run_job(repo, queue, worker_id, job_id, job_fn, std::move(payload), period));

  owed = job_id;
  auto completed = co_await repo->complete_job(queue, worker_id, job_id);
  if (!completed) co_return Err(Error(std::move(completed).error()));
  owed.reset();
  if (!outcome) co_return Err(std::move(outcome).error());
  JobMetricsGuard::disarm(std::move(guard));
  co_return Result<void, Error>();
}

asio::awaitable<Error> claim_loop(const repo::ArcRepo& repo, const char* queue, Uuid worker_id,
                                  const JobFn& job_fn, Clock::duration period,
                                  std::optional<JobId>& owed) {
  const std::string id_text = worker_id.to_string();
  for (;;) {
    auto tick = VEX_SPAN(trace::Level::Info, kQueueTarget, "tick", {"worker_id", id_text});
    auto cycle = co_await trace::instrument(std::move(tick),
                                            claim_and_run_one(repo, queue, worker_id, job_fn, period, owed));
    if (!cycle) co_return std::move(cycle).error();
  }
}

}  // namespace

JobFuture run_with_heartbeat(repo::ArcRepo repo, const char* queue, Uuid worker_id, JobId job_id,
                             JobFuture job, Clock::duration period) {
  auto ex = co_await asio::this_coro::executor;
  auto span = VEX_SPAN(trace::Level::Info, kQueueTarget, "job-future", {"job_id", job_id.log_form()});
  auto [order, job_error, outcome, beat_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, into_optional(trace::instrument(std::move(span), std::move(job))),
                         asio::deferred),
          asio::co_spawn(ex, heartbeats(std::move(repo), queue, worker_id, job_id, period),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)beat_error;
  if (job_error) std::rethrow_exception(job_error);
  co_return std::move(*outcome);
}

asio::awaitable<void> run_worker(repo::ArcRepo repo, const char* queue, JobFn job_fn,
                                 WorkerTimings timings) {
  Uuid worker_id = Uuid::new_v4();
  std::optional<JobId> owed;
  for (;;) {
    bool long_pause = false;
    bool threw = false;
    try {
      Error e = co_await claim_loop(repo, queue, worker_id, job_fn, timings.heartbeat, owed);
      VEX_EVENT(trace::Level::Warn, kQueueTarget, "Error processing jobs: {}", e.display_text());
      VEX_EVENT(trace::Level::Warn, kQueueTarget, "{}", e.debug_text());
      // A store that failed (for another reason than a missing file) is most likely unreachable: a job queued again for it (a removal)
      // would otherwise come round at once, as often as the short pause allows.
      const kind::Store* store = e.kind() != nullptr ? e.kind()->get_if<kind::Store>() : nullptr;
      long_pause = e.is_db_connection_error() || (store != nullptr && !store->error.is_not_found());
    } catch (const std::exception& ex) {
      threw = true;
      VEX_EVENT(trace::Level::Warn, kQueueTarget, "Error processing jobs: {}", ex.what());
      VEX_EVENT(trace::Level::Warn, kQueueTarget, "Exception in job: {}", ex.what());
    } catch (...) {
      threw = true;
      VEX_EVENT(trace::Level::Warn, kQueueTarget, "Error processing jobs: unknown exception");
      VEX_EVENT(trace::Level::Warn, kQueueTarget, "Exception in job of unknown type");
    }
    // A job that threw is not completed: it stays claimed under this worker's name until it is
    // stale and handed out again. The worker goes on under a new name, so that its next claim
    // neither meets the claim it left nor takes that job straight back.
    if (threw && !owed) worker_id = Uuid::new_v4();
    co_await wait_until(Clock::now() + (long_pause ? timings.connection_pause : timings.error_pause));
  }
}

}  // namespace vex::queue
