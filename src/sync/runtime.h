// The runtime every task of the service runs on.
//
// Each thread that runs tasks (the main run sequence, each HTTP worker) owns one
// single-threaded io_context: its local task set. A local task runs only on the set it was
// spawned on and never moves to another thread. Blocking work runs on one process-wide
// elastic pool that starts threads while every thread is busy (a fixed pool deadlocks when
// blocking iterators wait on full channels) and lets idle ones go after a while.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vex::rt {

using LocalExecutor = boost::asio::io_context::executor_type;

// The local task set of the calling thread, if it runs one.
std::optional<LocalExecutor> try_local_executor() noexcept;
// As above; a thread without a local task set is a programming error (std::logic_error).
LocalExecutor local_executor();

// A move-only job for the blocking pool.
class Job {
 public:
  Job() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->call(); }
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Jobs wait in a lock-free ring (a locked overflow list takes the excess when it is full).
// A count of queued jobs minus waiting threads says at once whether a submit has a thread
// waiting for its job or needs a new one; a waiting thread is handed a wake-up token, and a
// submit wakes at most one sleeper, and none while a thread is spinning for work.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Shuts down and waits for the running jobs.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool; never destroyed.
  static BlockingPool& global();

  // Queues a job; starts a thread when none is idle. Returns the reason for a refusal
  // (shutting down, or no thread could be started), or an empty text when accepted.
  std::string submit(Job job);
  // Refuses new jobs, lets queued and running ones finish, waits for every thread.
  void shutdown();

  std::size_t threads() const;
  std::size_t idle_threads() const;

 private:
  struct Cell {
    std::atomic<std::size_t> seq;
    Job job;
  };
  static constexpr std::size_t kRing = 1024;

  void worker();
  // Starts a thread unless max_threads run already; the error text when none could start.
  std::string start_thread();
  void push(Job& job);
  Job pop();
  bool ring_push(Job& job);
  bool ring_pop(Job& job);
  // Waits until this thread may take a job; false when it is to end (idle too long, or the
  // pool shuts down with nothing queued).
  bool acquire();
  bool wait_for_token();
  bool take_token();
  // Hands a waiting thread the job just queued.
  void release_one();
  // Wakes a sleeper when tokens are left and no thread spins to take them.
  void pass_on();
  void wake_sleeper();
  // Leaves the waiting threads without taking a job; false when a job is already on its way.
  bool retract();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  std::unique_ptr<Cell[]> ring_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
  alignas(64) std::atomic<std::int64_t> available_{0};  // queued, unclaimed jobs minus waiting threads
  std::atomic<std::uint32_t> tokens_{0};     // jobs handed to waiting threads, not yet taken
  std::atomic<std::uint32_t> wake_word_{0};  // what sleepers wait on; bumped for each wake-up
  std::atomic<std::uint32_t> spinning_{0};
  std::atomic<std::uint32_t> sleeping_{0};
  alignas(64) std::atomic<std::size_t> threads_{0};
  std::atomic<std::size_t> submitting_{0};
  std::atomic<bool> shutting_down_{false};
  std::mutex overflow_mu_;
  std::deque<Job> overflow_;
  std::atomic<std::size_t> overflowed_{0};
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
};

// The blocking pool that jobs requested on this thread go to (the process-wide one unless
// a ScopedBlockingPool says otherwise).
BlockingPool& blocking_pool() noexcept;

// Sends this thread's blocking jobs to `pool` for the guard's lifetime.
class ScopedBlockingPool {
 public:
  explicit ScopedBlockingPool(BlockingPool& pool) noexcept;
  ~ScopedBlockingPool();
  ScopedBlockingPool(const ScopedBlockingPool&) = delete;
  ScopedBlockingPool& operator=(const ScopedBlockingPool&) = delete;

 private:
  BlockingPool* prev_;
};

// Runs one handler of `ctx` as io_context::run_one does, but watches for one for a moment
// before it sleeps: a blocking job's answer usually comes within microseconds, and a
// sleeping thread's wake-up costs tens of them. 0 when the context is out of work or stopped.
std::size_t run_one_eagerly(boost::asio::io_context& ctx);

// A local task set run on the calling thread.
class LocalSet {
 public:
  LocalSet();
  ~LocalSet();
  LocalSet(const LocalSet&) = delete;
  LocalSet& operator=(const LocalSet&) = delete;

  boost::asio::io_context& context() noexcept { return ctx_; }
  LocalExecutor executor() noexcept { return ctx_.get_executor(); }

  // Runs the set's tasks on this thread until none is left.
  void run();
  // Runs on after a step of run() threw. Unlike run() it does not restart the set, so a
  // stop() that landed before (or during) that step still holds: it returns at once then.
  void resume();

  // How many handlers run() has run so far; read from any thread (a watchdog tells a step
  // that runs long from a loop that moves on).
  std::uint64_t steps() const noexcept { return steps_.load(std::memory_order_relaxed); }

  // Spawns `main` on this set and runs the set until `main` has finished; returns its value
  // or rethrows its exception. Other tasks still pending are left for a later run.
  template <class T>
  T block_on(boost::asio::awaitable<T> main) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(ctx_, std::move(main), [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
    } else {
      auto wrapped = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(op));
      };
      boost::asio::co_spawn(ctx_, wrapped(std::move(main)),
                            [&](std::exception_ptr e, std::optional<T> v) {
                              error = e;
                              if (!e) value = std::move(v);
                              done = true;
                            });
    }
    run_until([&] { return done; });
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  template <class Pred>
  void run_until(Pred pred) {
    Enter enter(ctx_);
    ctx_.restart();
    while (!pred()) {
      if (run_one_eagerly(ctx_) == 0) break;
    }
  }
  void run_steps();
  class Enter {
   public:
    explicit Enter(boost::asio::io_context& ctx) noexcept;
    ~Enter();

   private:
    boost::asio::io_context* prev_;
  };
  boost::asio::io_context ctx_{1};
  std::atomic<std::uint64_t> steps_{0};
};

// A thread of its own running a local task set until stop().
class LocalThread {
 public:
  explicit LocalThread(std::string name = "vexilo-local");
  // Stops the set and joins the thread.
  ~LocalThread();
  LocalThread(const LocalThread&) = delete;
  LocalThread& operator=(const LocalThread&) = delete;

  LocalExecutor executor() noexcept { return ctx_.get_executor(); }
  boost::asio::io_context& context() noexcept { return ctx_; }
  std::thread::id id() const noexcept { return thread_.get_id(); }
  // Lets the set finish: the thread ends once no task is left.
  void release();
  // Stops the set at once; pending tasks are dropped when the thread ends.
  void stop();
  void join();

 private:
  boost::asio::io_context ctx_{1};
  std::optional<boost::asio::executor_work_guard<LocalExecutor>> work_;
  std::thread thread_;
};

// The number of processors this process may use (affinity mask and cgroup CPU quota),
// or none when the platform does not report it.
std::optional<std::size_t> available_parallelism() noexcept;

}  // namespace vex::rt
