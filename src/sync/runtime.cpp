#include "sync/runtime.h"

#include <sched.h>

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
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

BlockingPool& BlockingPool::global() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

std::string BlockingPool::submit(Job job) {
  std::unique_lock lock(mu_);
  if (shutting_down_) return "the blocking pool is shutting down";
  queue_.push_back(std::move(job));
  queued_.store(queue_.size(), std::memory_order_release);
  // A spinning thread takes the job without being woken.
  if (spinning_ >= queue_.size()) return {};
  if (spinning_ + idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return {};
  }
  if (threads_ >= max_threads_) return {};  // queued; a busy thread takes it when free
  try {
    std::thread(&BlockingPool::worker, this).detach();
    ++threads_;
  } catch (const std::system_error& e) {
    if (threads_ == 0) {
      queue_.pop_back();
      return std::string("no blocking thread could be started: ") + e.what();
    }
  }
  return {};
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs deliver their own failures; nothing may end a pool thread.
      }
      job = Job();
      lock.lock();
      if (queue_.empty() && !shutting_down_ && spinning_ < kMaxSpinning) {
        // Callers submit their next job within microseconds as often as not (a repository
        // call per step of a request); a sleeping thread costs a wake-up of tens of
        // microseconds on each side, so a few threads watch the queue for a moment first.
        ++spinning_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpinFor;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
          cpu_relax();
        lock.lock();
        --spinning_;
      }
      continue;
    }
    if (shutting_down_) break;
    ++idle_;
    bool woken = work_cv_.wait_for(lock, keep_alive_,
                                   [&] { return !queue_.empty() || shutting_down_; });
    --idle_;
    if (!woken) break;  // idle for keep_alive_: let the thread go
  }
  --threads_;
  exit_cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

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
  Enter enter(ctx_);
  ctx_.restart();
  while (run_one_eagerly(ctx_) != 0) {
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
