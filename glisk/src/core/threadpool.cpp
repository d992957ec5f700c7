/*
 * Runs queued jobs on detached worker threads. enqueue puts a job in the shared queue and wakes
 * one worker; the first use creates the queue together with seven permanent workers.
 * maybe_spawn_thread adds temporary workers, one start at a time, while few are idle, and these
 * leave again after a quiet spell. Atomic counters and flags tie the parts together: workers
 * update them, and the spawn decision and stats read them. A worker ended by an exception marks
 * the pool broken, after which starting another returns an error.
 */
#include "core/threadpool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/logging.h"

namespace glisk::threadpool {
namespace {

constexpr std::string_view TARGET = "glisk::threadpool";

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
};

// Waiting adds one and running a job subtracts one, so three busy workers with nobody waiting give
// -3; the type must be signed.
std::atomic<std::int64_t> idle_threads{0};
std::atomic<std::uint64_t> thread_count{0};
std::atomic<bool> spawn_in_progress{false};
std::atomic<std::uint64_t> spawn_counter{0};
std::atomic<bool> spawn_error_logged{false};
std::atomic<bool> pool_broken{false};

Result<void> start_worker(bool permanent);
Queue* create_queue();
// Detached workers may still use the queue while the process exits, so it must outlive static
// destruction.
Lazy<Queue> job_queue(&create_queue);

Queue* create_queue() {
  // These workers can reach job_queue.deref while this initialiser still runs under its lock; they
  // spin there until the queue is published.
  for (int i = 0; i < 7; ++i) (void)start_worker(true);
  return new Queue;
}

std::optional<Job> receive_timeout(Queue& q) {
  std::unique_lock lock(q.mu);
  // One deadline covers the whole call, so wakeups that find the queue already emptied do not
  // prolong the second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (q.jobs.empty()) {
    idle_threads.fetch_add(1);
    auto st = q.cv.wait_until(lock, deadline);
    idle_threads.fetch_sub(1);
    if (st == std::cv_status::timeout || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (q.jobs.empty()) return std::nullopt;
  Job j = std::move(q.jobs.front());
  q.jobs.pop_front();
  return j;
}

std::optional<Job> try_receive(Queue& q) {
  std::lock_guard lock(q.mu);
  if (q.jobs.empty()) return std::nullopt;
  Job j = std::move(q.jobs.front());
  q.jobs.pop_front();
  return j;
}

void worker_loop(bool permanent) {
  Queue& q = job_queue.deref();
  std::int32_t performed = 0, overshoots = 0;
  for (;;) {
    if (auto job = receive_timeout(q)) {
      idle_threads.fetch_sub(1);
      (*job)();
      idle_threads.fetch_add(1);
      ++performed;
    }
    while (auto job = try_receive(q)) {
      idle_threads.fetch_sub(1);
      (*job)();
      idle_threads.fetch_add(1);
      ++performed;
    }
    // Seven waiting permanent workers give only 7. A temporary worker leaves after 5 jobs and 3
    // rounds in a row at 8 or more; readings of 9, 9, 7 start the count over.
    if (idle_threads.load() >= 8) {
      ++overshoots;
    } else {
      overshoots = 0;
    }
    if (!permanent && performed >= 5 && overshoots >= 3) return;
  }
}

void worker_thread_main(bool permanent) {
  spawn_in_progress.store(false);
  bool panicked = false;
  try {
    worker_loop(permanent);
  } catch (...) {
    panicked = true;
  }
  thread_count.fetch_sub(1);
  if (permanent || panicked) {
    GLISK_ERROR(TARGET,
                "IO thread unexpectedly terminated.\n                    please report this error at the glisk "
                "maintainers' issue tracker {}",
                panicked ? "Err(Any { .. })" : "Ok(())");
    pool_broken.store(true);
  }
}

Result<void> start_worker(bool permanent) {
  if (pool_broken.load()) {
    return Error::reportable_bug(
        "IO thread unexpectedly panicked. please report this to the glisk maintainers' issue tracker");
  }
  std::uint64_t number = spawn_counter.fetch_add(1);
  thread_count.fetch_add(1);
  try {
    std::string name = "glisk-io-" + std::to_string(number);
    std::thread t([permanent, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      worker_thread_main(permanent);
    });
    // Named from here as well, so the name is visible as soon as the start returns.
    pthread_setname_np(t.native_handle(), name.c_str());
    // Must come after native_handle and before t is destroyed, as a joinable std::thread
    // terminates the process in its destructor.
    t.detach();
  } catch (const std::system_error& e) {
    spawn_in_progress.store(false);
    // A refused start gives its count back, so the cap counts only real threads.
    thread_count.fetch_sub(1);
    bool expected = false;
    if (spawn_error_logged.compare_exchange_strong(expected, true)) {
      GLISK_WARN(TARGET, "Failed to dynamically increase the threadpool size: {}.",
                 IoError::from_errno(e.code().value()));
    }
  }
  return ok();
}

}  // namespace

std::size_t enqueue(Job job) {
  Queue& q = job_queue.deref();
  std::size_t n;
  {
    std::lock_guard lock(q.mu);
    q.jobs.push_back(std::move(job));
    n = q.jobs.size();
  }
  q.cv.notify_one();
  return n;
}

Result<void> maybe_spawn_thread() {
  if (idle_threads.load() <= 6 && thread_count.load() <= 127) {
    bool expected = false;
    if (spawn_in_progress.compare_exchange_strong(expected, true)) return start_worker(false);
  }
  return ok();
}

// Three separate loads, so the figures may come from slightly different moments.
Stats stats() { return Stats{idle_threads.load(), thread_count.load(), pool_broken.load()}; }

}  // namespace glisk::threadpool
