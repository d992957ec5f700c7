#include "sync/runtime.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <limits>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vex::rt {

namespace {
thread_local boost::asio::io_context* t_local = nullptr;

constexpr std::size_t kMaxSpinning = 2;
constexpr auto kSpinFor = std::chrono::microseconds(100);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
thread_local BlockingPool* t_pool = nullptr;

// The cgroup CPU quota, rounded up: v2 "cpu.max" ("max 100000" or "50000 100000"), else
// v1 "cpu.cfs_quota_us" (-1 for none) over "cpu.cfs_period_us".
std::optional<std::size_t> cgroup_cpu_limit() {
  std::string quota;
  double period = 0;
  {
    std::ifstream in("/sys/fs/cgroup/cpu.max");
    if (!(in >> quota >> period)) {
      std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
      std::ifstream p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
      if (!(q1 >> quota) || !(p1 >> period)) return std::nullopt;
    }
  }
  if (quota == "max" || period <= 0) return std::nullopt;
  double q = std::strtod(quota.c_str(), nullptr);
  if (q <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::max(1.0, std::ceil(q / period)));
}
}  // namespace

std::optional<LocalExecutor> try_local_executor() noexcept {
  if (t_local == nullptr) return std::nullopt;
  return t_local->get_executor();
}

LocalExecutor local_executor() {
  if (t_local == nullptr)
    throw std::logic_error("a local task can only be spawned on a thread that runs a local task set");
  return t_local->get_executor();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      ring_(std::make_unique<Cell[]>(kRing)) {
  for (std::size_t i = 0; i < kRing; ++i) ring_[i].seq.store(i, std::memory_order_relaxed);
}

BlockingPool::~BlockingPool() { shutdown(); }

BlockingPool& BlockingPool::global() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

namespace {
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}
void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
}  // namespace

std::string BlockingPool::submit(Job job) {
  struct Submitting {
    std::atomic<std::size_t>& n;
    explicit Submitting(std::atomic<std::size_t>& n) : n(n) { n.fetch_add(1); }
    ~Submitting() { n.fetch_sub(1); }
  } submitting(submitting_);
  if (shutting_down_.load()) return "the blocking pool is shutting down";
  // A waiting thread is claimed for this job, or else every thread is busy and one starts.
  std::int64_t avail = available_.load();
  bool claimed = false;
  while (avail < 0 && !(claimed = available_.compare_exchange_weak(avail, avail + 1))) {
  }
  if (!claimed) {
    std::string failed = start_thread();
    if (!failed.empty() && threads_.load() == 0) return failed;
  }
  push(job);
  // Past a claim, or when a thread began waiting meanwhile, a waiting thread gets the job.
  if (claimed || available_.fetch_add(1) < 0) release_one();
  return {};
}

std::string BlockingPool::start_thread() {
  std::size_t n = threads_.load();
  do {
    if (n >= max_threads_) return {};  // queued; a busy thread takes it when free
  } while (!threads_.compare_exchange_weak(n, n + 1));
  try {
    std::thread(&BlockingPool::worker, this).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(exit_mu_);
    threads_.fetch_sub(1);
    exit_cv_.notify_all();
    return std::string("no blocking thread could be started: ") + e.what();
  }
  return {};
}

bool BlockingPool::ring_push(Job& job) {
  std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = ring_[pos & (kRing - 1)];
    std::size_t seq = cell.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
    if (diff == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.job = std::move(job);
        cell.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

bool BlockingPool::ring_pop(Job& job) {
  std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = ring_[pos & (kRing - 1)];
    std::size_t seq = cell.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
    if (diff == 0) {
      if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        job = std::move(cell.job);
        cell.seq.store(pos + kRing, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // empty, or the job at its head is still being written
    } else {
      pos = dequeue_pos_.load(std::memory_order_relaxed);
    }
  }
}

void BlockingPool::push(Job& job) {
  // Once jobs overflow, later ones follow them there until the list is empty again.
  if (overflowed_.load(std::memory_order_acquire) == 0 && ring_push(job)) return;
  std::lock_guard lock(overflow_mu_);
  overflow_.push_back(std::move(job));
  overflowed_.fetch_add(1, std::memory_order_release);
}

Job BlockingPool::pop() {
  // The caller holds a claim, so a job is queued or about to be.
  Job job;
  for (unsigned tries = 0;; ++tries) {
    if (ring_pop(job)) return job;
    if (overflowed_.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(overflow_mu_);
      if (!overflow_.empty()) {
        job = std::move(overflow_.front());
        overflow_.pop_front();
        overflowed_.fetch_sub(1, std::memory_order_release);
        return job;
      }
    }
    if (tries < 64) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
}

bool BlockingPool::take_token() {
  std::uint32_t t = tokens_.load();
  while (t > 0) {
    if (tokens_.compare_exchange_weak(t, t - 1)) return true;
  }
  return false;
}

void BlockingPool::wake_sleeper() {
  wake_word_.fetch_add(1);
  futex_wake(wake_word_, 1);
}

void BlockingPool::release_one() {
  tokens_.fetch_add(1);
  // A spinning thread takes it without a wake-up; a thread on its way to sleep looks at the
  // tokens after it counts itself asleep.
  if (spinning_.load() > 0 || sleeping_.load() == 0) return;
  wake_sleeper();
}

void BlockingPool::pass_on() {
  if (tokens_.load() > 0 && spinning_.load() == 0 && sleeping_.load() > 0) wake_sleeper();
}

bool BlockingPool::retract() {
  std::int64_t avail = available_.load();
  while (avail < 0) {
    if (available_.compare_exchange_weak(avail, avail + 1)) return true;
  }
  return false;
}

bool BlockingPool::acquire() {
  if (available_.fetch_sub(1) > 0) return true;  // a queued job nobody claimed yet
  return wait_for_token();
}

bool BlockingPool::wait_for_token() {
  // Callers submit their next job within microseconds as often as not (a repository call per
  // step of a request); a sleeping thread costs a wake-up of tens of microseconds on each
  // side, so a few threads watch for a moment first.
  if (spinning_.fetch_add(1) < kMaxSpinning) {
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    unsigned n = 0;
    for (;;) {
      if (take_token()) {
        spinning_.fetch_sub(1);
        pass_on();
        return true;
      }
      cpu_relax();
      if ((++n & 15) == 0 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  spinning_.fetch_sub(1);
  const auto idle_until = std::chrono::steady_clock::now() + keep_alive_;
  for (;;) {
    std::uint32_t seen = wake_word_.load();
    sleeping_.fetch_add(1);
    if (take_token()) {
      sleeping_.fetch_sub(1);
      pass_on();
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (shutting_down_.load() || now >= idle_until) {
      if (retract()) {
        sleeping_.fetch_sub(1);
        return false;
      }
      // A job is on its way to the waiting threads: this one may not leave yet.
      futex_wait(wake_word_, seen, std::chrono::milliseconds(1));
    } else {
      futex_wait(wake_word_, seen, idle_until - now);
    }
    sleeping_.fetch_sub(1);
    if (take_token()) {
      pass_on();
      return true;
    }
  }
}

void BlockingPool::worker() {
  while (acquire()) {
    Job job = pop();
    try {
      job();
    } catch (...) {
      // Jobs deliver their own failures; nothing may end a pool thread.
    }
  }
  std::lock_guard lock(exit_mu_);
  threads_.fetch_sub(1);
  exit_cv_.notify_all();
}

void BlockingPool::shutdown() {
  shutting_down_.store(true);
  while (submitting_.load() > 0) std::this_thread::yield();
  // Every sleeper wakes to see it; one that waits for a job stays until the job came.
  wake_word_.fetch_add(1);
  futex_wake(wake_word_, std::numeric_limits<int>::max());
  std::unique_lock lock(exit_mu_);
  while (threads_.load() != 0) {
    exit_cv_.wait_for(lock, std::chrono::milliseconds(10));
    if (threads_.load() != 0) {
      wake_word_.fetch_add(1);
      futex_wake(wake_word_, std::numeric_limits<int>::max());
    }
  }
}

std::size_t BlockingPool::threads() const { return threads_.load(); }

std::size_t BlockingPool::idle_threads() const { return sleeping_.load(); }

BlockingPool& blocking_pool() noexcept { return t_pool ? *t_pool : BlockingPool::global(); }

ScopedBlockingPool::ScopedBlockingPool(BlockingPool& pool) noexcept : prev_(t_pool) {
  t_pool = &pool;
}
ScopedBlockingPool::~ScopedBlockingPool() { t_pool = prev_; }

LocalSet::LocalSet() = default;
LocalSet::~LocalSet() = default;

std::size_t run_one_eagerly(boost::asio::io_context& ctx) {
  if (std::size_t n = ctx.poll_one()) return n;
  if (ctx.stopped()) return 0;
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  do {
    cpu_relax();
    if (std::size_t n = ctx.poll_one()) return n;
    if (ctx.stopped()) return 0;
  } while (std::chrono::steady_clock::now() < until);
  return ctx.run_one();
}

void LocalSet::run() {
  ctx_.restart();
  run_steps();
}

void LocalSet::resume() { run_steps(); }

void LocalSet::run_steps() {
  Enter enter(ctx_);
  while (run_one_eagerly(ctx_) != 0) {
    // One writer: a plain store, no locked add.
    steps_.store(steps_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

LocalSet::Enter::Enter(boost::asio::io_context& ctx) noexcept : prev_(t_local) { t_local = &ctx; }
LocalSet::Enter::~Enter() { t_local = prev_; }

LocalThread::LocalThread(std::string name) {
  work_.emplace(ctx_.get_executor());
  thread_ = std::thread([this, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    t_local = &ctx_;
    while (run_one_eagerly(ctx_) != 0) {
    }
    t_local = nullptr;
  });
}

LocalThread::~LocalThread() {
  stop();
  join();
}

void LocalThread::release() { work_.reset(); }

void LocalThread::stop() {
  work_.reset();
  ctx_.stop();
}

void LocalThread::join() {
  if (thread_.joinable()) thread_.join();
}

std::optional<std::size_t> available_parallelism() noexcept {
  std::optional<std::size_t> n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int c = CPU_COUNT(&set);
    if (c > 0) n = static_cast<std::size_t>(c);
  }
  if (!n) {
    unsigned hc = std::thread::hardware_concurrency();
    if (hc > 0) n = hc;
  }
  try {
    if (auto limit = cgroup_cpu_limit(); limit && (!n || *limit < *n)) n = limit;
  } catch (...) {
  }
  return n;
}

}  // namespace vex::rt
