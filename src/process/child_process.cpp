#include "process/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/utf8.h"
#include "metrics/metrics.h"
#include "sync/runtime.h"
#include "sync/task_registry.h"
#include "trace/instrument.h"
#include "trace/trace.h"

extern char** environ;

namespace vex::process {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "vexilo::process";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

IoError timed_out() { return timed_out_error(); }

// The reader's error text for a tool that exited unsuccessfully, before the exit status.
constexpr std::string_view kBadStatus = "Command failed with bad status: ";

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the service.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The thread kept tools are started from. A kept tool's parent-death signal comes when the
// thread that started it ends; a worker thread ends while a stop lets the others finish
// their requests, which still use the tools it started. This thread is never joined and
// ends only with the process, so the tools die with the service and not before.
class KeeperThread {
 public:
  static KeeperThread& global() {
    static KeeperThread* keeper = new KeeperThread();  // never destroyed: see above
    return *keeper;
  }

  // Runs `job` on the thread and returns its result. What `job` throws (a failed allocation)
  // is thrown here, in the caller: on the thread it would end the process, and the caller
  // would never be told the job had finished.
  template <class F>
  auto run(F job) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::optional<R> result;
    std::exception_ptr thrown;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&] {
        try {
          result.emplace(job());  // read by the caller only once it sees `done`
        } catch (...) {
          thrown = std::current_exception();
        }
        std::lock_guard inner(mu_);
        done = true;
        finished_.notify_all();
      });
    }
    queued_.notify_one();
    std::unique_lock lock(mu_);
    finished_.wait(lock, [&] { return done; });
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
  }

 private:
  KeeperThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          queued_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable queued_, finished_;
  std::deque<std::function<void()>> jobs_;
};

// Reaps killed children that had not exited yet when their owner let go of them.
class Reaper {
 public:
  static Reaper& global() {
    static Reaper* r = new Reaper();  // never destroyed: its thread runs to process exit
    return *r;
  }
  void add(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      pids_.push_back(pid);
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      pid_t pid;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pids_.empty(); });
        pid = pids_.front();
        pids_.pop_front();
      }
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pid_t> pids_;
  bool started_ = false;
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::atomic<std::uint64_t> g_memory_bytes{0};
std::atomic<unsigned> g_threads{0};

// A child that already exited (ESRCH) needs no limit.
void limit(pid_t pid, __rlimit_resource resource, rlim_t soft, rlim_t hard) {
  const struct rlimit value{soft, hard};
  if (::prlimit(pid, resource, &value, nullptr) != 0 && errno != ESRCH)
    VEX_EVENT(trace::Level::Warn, kTarget, "Could not limit child {}: {}", pid,
              std::strerror(errno));
}

void apply_limits(pid_t pid, std::uint64_t timeout, bool cpu_limit) {
  if (const std::uint64_t memory = g_memory_bytes.load(std::memory_order_relaxed); memory != 0)
    limit(pid, RLIMIT_DATA, memory, memory);
  if (!cpu_limit) return;
  // SIGXCPU at the soft limit, SIGKILL a second later.
  if (const std::uint64_t cpu = cpu_seconds_for(timeout, std::thread::hardware_concurrency());
      cpu != 0)
    limit(pid, RLIMIT_CPU, cpu, cpu + 1);
}

// A pipe end of the child must not be 0, 1 or 2 in the parent, or its dup2 onto the same
// number would keep the close-on-exec flag.
Result<UniqueFd, IoError> above_stdio(int fd) {
  if (fd > 2) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Err(IoError::from_errno(err));
  return UniqueFd(moved);
}

Result<std::pair<UniqueFd, UniqueFd>, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(IoError::last_os_error());
  auto r = above_stdio(fds[0]);
  auto w = above_stdio(fds[1]);
  if (!r) return Err(r.error());
  if (!w) return Err(w.error());
  return std::pair<UniqueFd, UniqueFd>(std::move(*r), std::move(*w));
}

// The inherited environment with `envs` added, then the thread budget (a name given there
// replaces the inherited value).
std::vector<std::string> child_environment(std::span<const EnvVar> envs) {
  std::vector<EnvVar> added(envs.begin(), envs.end());
  if (const unsigned threads = g_threads.load(std::memory_order_relaxed); threads != 0)
    for (const char* name : {"MAGICK_THREAD_LIMIT", "OMP_THREAD_LIMIT"})
      added.push_back({name, std::to_string(threads)});
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& v : added)
      if (v.name == name) replaced = true;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& v : added) out.push_back(v.name + "=" + v.value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
UniqueFd::~UniqueFd() { reset(); }
void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint64_t timeout) noexcept {
  constexpr std::uint64_t kThirtyYears = 30ull * 365 * 24 * 3600;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
                        Clock::time_point::max() - now)
                        .count();
  if (timeout > kThirtyYears || static_cast<std::int64_t>(timeout) >= room)
    return now + std::chrono::seconds(std::min<std::int64_t>(kThirtyYears, room - 1));
  return now + std::chrono::seconds(timeout);
}

// ---------------------------------------------------------------------------------------

MetricsGuard::MetricsGuard(std::string command)
    : start_(Clock::now()), command_(std::move(command)) {}

MetricsGuard MetricsGuard::guard(std::string command) {
  metrics::increment_counter("vexilo.process.start", 1,
                             metrics::make_labels({{"command", command}}));
  return MetricsGuard(std::move(command));
}

MetricsGuard::MetricsGuard(MetricsGuard&& o) noexcept
    : start_(o.start_), command_(std::move(o.command_)), armed_(o.armed_), moved_(o.moved_) {
  o.moved_ = true;
}

MetricsGuard::~MetricsGuard() {
  if (moved_ || !metrics::has_recorder()) return;
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const std::string_view completed = armed_ ? "false" : "true";
  auto labels = metrics::make_labels({{"command", command_}, {"completed", completed}});
  metrics::record_histogram("vexilo.process.duration", elapsed, labels);
  metrics::increment_counter("vexilo.process.end", 1, labels);
}

// ---------------------------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)),
      status_(o.status_) {}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill();
    if (!try_reap()) Reaper::global().add(pid_);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::kill() noexcept {
  if (pid_ <= 0 || status_) return;
  // The child leads its own process group: the group takes its helpers along.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::optional<ExitStatus> Child::try_reap() {
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = ExitStatus::from_wait_status(st);
  return status_;
}

asio::awaitable<Result<ExitStatus, IoError>> Child::wait() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    errno = 0;
    if (auto st = try_reap()) co_return *st;
    if (errno == ECHILD) co_return Err(IoError::from_errno(ECHILD));
    boost::system::error_code ec;
    if (pidfd_ >= 0) {
      asio::posix::stream_descriptor d(ex, pidfd_);
      std::tie(ec) = co_await d.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      d.release();
    } else {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      std::tie(ec) = co_await t.async_wait(kTuple);
    }
    if (ec == asio::error::operation_aborted) co_return Err(IoError::from_errno(ECANCELED));
    if (ec) co_return Err(IoError::from_error_code(ec));
  }
}

// ---------------------------------------------------------------------------------------

namespace detail {

// What the background task and the reader share: the one outcome the task delivers (an
// error, or none for success), the waker that tells a waiting reader, and the abort signal
// that the reader's destruction raises.
struct Outcome {
  explicit Outcome(const asio::any_io_executor& ex) : waker(ex, Clock::time_point::max()) {}
  bool delivered = false;
  std::optional<IoError> error;
  bool aborted = false;
  // The child while the task holds it, so that dropping the reader kills it at once.
  Child* child = nullptr;
  asio::steady_timer waker;
  asio::cancellation_signal abort;

  void deliver(std::optional<IoError> e) {
    if (delivered || aborted) return;
    delivered = true;
    error = std::move(e);
    waker.cancel();
  }
};

}  // namespace detail

ChildProcess::ChildProcess(std::string command, Child child, UniqueFd stdin_fd,
                           UniqueFd stdout_fd, MetricsGuard guard, std::uint64_t timeout)
    : command_(std::move(command)), child_(std::move(child)), stdin_(std::move(stdin_fd)),
      stdout_(std::move(stdout_fd)), guard_(std::move(guard)), timeout_(timeout) {}

Result<ChildProcess, IoError> ChildProcess::spawn(std::string command,
                                                  std::span<const std::string> args,
                                                  std::span<const EnvVar> envs,
                                                  std::uint64_t timeout, bool cpu_limit,
                                                  std::string label) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "Spawn command", {"command", command});
  auto entered = span.enter();
  auto guard = MetricsGuard::guard(label.empty() ? command : std::move(label));
  ignore_sigpipe();

  VEX_TRY_ASSIGN(auto in, make_pipe());
  VEX_TRY_ASSIGN(auto out, make_pipe());

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(command);
  for (const auto& a : args) argv_s.push_back(a);
  auto env_s = child_environment(envs);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in.first.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.second.get(), 1);
  // Only the three standard streams reach the tool, as if every other descriptor of the
  // service were close-on-exec: no socket, database connection or upload is handed over.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGQUIT, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Err(IoError::from_errno(rc));  // the guard ends armed
  apply_limits(pid, timeout, cpu_limit);

  Child child(pid, pidfd_open(pid));
  return ChildProcess(std::move(command), std::move(child), std::move(in.second),
                      std::move(out.first), std::move(guard), timeout);
}

namespace {
ProcessError start_error(std::string_view command, const IoError& e) {
  switch (e.kind()) {
    case IoErrorKind::NotFound: return ProcessError(ProcessError::NotFound{std::string(command)});
    case IoErrorKind::PermissionDenied:
      return ProcessError(ProcessError::PermissionDenied{std::string(command)});
    case IoErrorKind::WouldBlock: return ProcessError(ProcessError::LimitReached{});
    default: return ProcessError(ProcessError::Other{e});
  }
}
}  // namespace

Result<ChildProcess, ProcessError> ChildProcess::run(std::string_view command,
                                                     std::span<const std::string> args,
                                                     std::span<const EnvVar> envs,
                                                     std::uint64_t timeout) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "Create command", {"command", command});
  auto entered = span.enter();
  auto r = spawn(std::string(command), args, envs, timeout, true, {});
  if (!r) return Err(start_error(command, r.error()));
  return std::move(*r);
}

std::optional<std::string> find_on_path(std::string_view command) {
  if (command.find('/') != std::string_view::npos) {
    std::string path(command);
    if (::access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string path = dir + "/" + std::string(command);
    if (::access(path.c_str(), X_OK) == 0) return path;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

Result<ChildProcess::Kept, ProcessError> ChildProcess::keep(std::string_view command,
                                                            std::span<const std::string> args,
                                                            std::span<const EnvVar> envs) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "Keep command", {"command", command});
  auto entered = span.enter();
  auto program = find_on_path(command);
  if (!program) return Err(ProcessError(ProcessError::NotFound{std::string(command)}));
  // A kept tool waits for its next command for as long as it lives: it must not outlive the
  // service, even one killed without a chance to end its children. setpriv makes the
  // kernel kill it when the thread that started it ends: the keeper thread, which ends only
  // with the process.
  std::vector<std::string> wrapped = {"--pdeathsig", "KILL", "--", *program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  auto start = [&] { return spawn("setpriv", wrapped, envs, 0, false, std::string(command)); };
  auto r = KeeperThread::global().run(start);
  if (!r) return Err(start_error("setpriv", r.error()));
  return Kept{std::move(r->child_), std::move(r->stdin_), std::move(r->stdout_),
              std::move(r->guard_), std::move(*program)};
}

asio::awaitable<Result<void, ProcessError>> ChildProcess::wait() && {
  return wait_impl(std::move(*this));
}

asio::awaitable<Result<void, ProcessError>> ChildProcess::wait_impl(ChildProcess self) {
  auto body = [](ChildProcess& self) -> asio::awaitable<Result<void, ProcessError>> {
    self.stdin_.reset();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, deadline_after(Clock::now(), self.timeout_));
    auto first = co_await (self.child_.wait() || deadline.async_wait(kTuple));
    if (first.index() == 0) {
      auto& r = std::get<0>(first);
      if (!r) co_return Err(ProcessError(ProcessError::Other{r.error()}));
      if (!r->success())
        co_return Err(ProcessError(ProcessError::Status{self.command_, *r}));
      self.guard_.disarm();
      co_return Result<void, ProcessError>();
    }
    self.child_.kill();
    auto reaped = co_await self.child_.wait();
    if (!reaped) co_return Err(ProcessError(ProcessError::Other{reaped.error()}));
    co_return Err(ProcessError(ProcessError::Timeout{self.command_}));
  };
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "wait");
  co_return co_await trace::instrument(span, body(self));
}

namespace {

// A tool may stop reading once it has what it needs (an image ends before the padding after
// it): the broken pipe that leaves then counts only if the tool also exits unsuccessfully.
asio::awaitable<Result<ExitStatus, IoError>> write_then_wait(ChildProcess::Writer& writer,
                                                             Pipe input, Child& child) {
  auto w = co_await writer(std::move(input));
  if (!w && w.error().kind() != IoErrorKind::BrokenPipe) co_return Err(w.error());
  auto status = co_await child.wait();
  if (!w && !(status && status->success())) co_return Err(w.error());
  co_return status;
}

asio::awaitable<void> await_process_task(std::shared_ptr<detail::Outcome> oc,
                                         ChildProcess::Writer writer, Pipe input, Child child,
                                         MetricsGuard guard, std::uint64_t timeout) {
  auto ex = co_await asio::this_coro::executor;
  oc->child = &child;
  struct Release {
    detail::Outcome& oc;
    ~Release() { oc.child = nullptr; }
  } release{*oc};
  asio::steady_timer deadline(ex, deadline_after(Clock::now(), timeout));
  auto first = co_await (write_then_wait(writer, std::move(input), child) ||
                         deadline.async_wait(kTuple));
  if (oc->aborted) co_return;  // the reader is gone: the child dies with this frame

  std::optional<IoError> error;
  if (first.index() == 0) {
    auto& r = std::get<0>(first);
    if (r && r->success()) {
      guard.disarm();
      oc->deliver(std::nullopt);
      co_return;
    }
    error = r ? unsuccessful_exit_error(*r) : r.error();
  } else {
    error = timed_out();
  }
  oc->deliver(std::move(error));
  child.kill();
  (void)co_await child.wait();
}

}  // namespace

ProcessRead ChildProcess::read() && { return std::move(*this).read(rt::local_executor()); }

ProcessRead ChildProcess::bytes_read(Bytes input) && {
  return std::move(*this).bytes_read(rt::local_executor(), std::move(input));
}

ProcessRead ChildProcess::spawn_fn(Writer writer) && {
  return std::move(*this).spawn_fn(rt::local_executor(), std::move(writer));
}

ProcessRead ChildProcess::read(asio::any_io_executor ex) && {
  return std::move(*this).spawn_fn(std::move(ex), [](Pipe input) -> asio::awaitable<Result<void, IoError>> {
    input.close();
    co_return Result<void, IoError>();
  });
}

namespace {
asio::awaitable<Result<void, IoError>> write_all(Pipe input, Bytes bytes) {
  auto [ec, n] = co_await asio::async_write(
      input, asio::buffer(static_cast<const void*>(bytes.data()), bytes.size()), kTuple);
  (void)n;
  input.close();
  bytes = Bytes();
  if (ec) co_return Err(IoError::from_error_code(ec));
  co_return Result<void, IoError>();
}
}  // namespace

ProcessRead ChildProcess::bytes_read(asio::any_io_executor ex, Bytes input) && {
  return std::move(*this).spawn_fn(
      std::move(ex), [input = std::move(input)](Pipe pipe) mutable {
        return write_all(std::move(pipe), std::move(input));
      });
}

ProcessRead ChildProcess::spawn_fn(asio::any_io_executor ex, Writer writer) && {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "spawn_fn");
  auto entered = span.enter();
  if (stdin_.get() < 0) throw std::logic_error("stdin exists");
  if (stdout_.get() < 0) throw std::logic_error("stdout exists");

  auto oc = std::make_shared<detail::Outcome>(ex);
  Pipe input(ex, stdin_.release());
  auto output = std::make_unique<Pipe>(ex, stdout_.release());
  output->non_blocking(true);
  const auto deadline = deadline_after(Clock::now(), timeout_);

  auto task_span = VEX_SPAN(trace::Level::Info, kTarget, "Background process task",
                            {"command", command_});
  // The task's cancellation state lives in oc->abort, and the task still uses it after its
  // body ends (a span-carrying task resumes its caller through it). The reader may be gone
  // by then, so the completion handler holds the outcome and lets go of it only from a later
  // turn of the executor, once the task is over.
  asio::co_spawn(ex,
                 trace::instrument(task_span, await_process_task(oc, std::move(writer),
                                                                 std::move(input),
                                                                 std::move(child_),
                                                                 std::move(guard_), timeout_)),
                 asio::bind_cancellation_slot(
                     oc->abort.slot(),
                     [entry = std::make_shared<sync::TaskEntry>(sync::TaskName("await-process"),
                                                                sync::TaskKind::Local,
                                                                std::source_location::current()),
                      oc, ex](std::exception_ptr) mutable {
                       asio::post(ex, [keep = std::move(oc)] {});
                     }));
  return ProcessRead(std::move(oc), std::move(output), deadline);
}

// ---------------------------------------------------------------------------------------

ProcessRead::ProcessRead(std::shared_ptr<detail::Outcome> outcome, std::unique_ptr<Pipe> output,
                         Clock::time_point deadline)
    : outcome_(std::move(outcome)), output_(std::move(output)),
      deadline_(std::make_unique<asio::steady_timer>(output_->get_executor(), deadline)) {}

ProcessRead::ProcessRead(ProcessRead&& o) noexcept = default;

ProcessRead::~ProcessRead() {
  if (!outcome_) return;
  // Dropping the reader abandons the run: the task stops at once and the child is killed.
  outcome_->aborted = true;
  if (outcome_->child) outcome_->child->kill();
  outcome_->abort.emit(asio::cancellation_type::terminal);
}

asio::awaitable<Result<std::size_t, IoError>> ProcessRead::read_some(std::span<std::byte> buf) {
  for (;;) {
    if (!done_) {
      if (outcome_->delivered) {
        done_ = true;
        if (outcome_->error) co_return Err(*outcome_->error);
        if (output_finished_) co_return std::size_t{0};
      } else if (Clock::now() >= deadline_->expiry()) {
        done_ = true;
        co_return Err(timed_out());
      }
    }
    if (!output_finished_) {
      if (buf.empty()) co_return std::size_t{0};
      boost::system::error_code ec;
      std::size_t n = output_->read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec && n > 0) co_return n;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        output_finished_ = true;
      } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
        output_finished_ = true;
        co_return Err(IoError::from_error_code(ec));
      }
    }
    if (output_finished_ && done_) co_return std::size_t{0};

    // Nothing to report yet: wait for output, the task's outcome or the deadline.
    constexpr auto readable = asio::posix::descriptor_base::wait_read;
    if (!done_ && !output_finished_) {
      (void)co_await (output_->async_wait(readable, kTuple) || outcome_->waker.async_wait(kTuple) ||
                      deadline_->async_wait(kTuple));
    } else if (!done_) {
      (void)co_await (outcome_->waker.async_wait(kTuple) || deadline_->async_wait(kTuple));
    } else {
      (void)co_await output_->async_wait(readable, kTuple);
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return Err(IoError::from_errno(ECANCELED));
  }
}

asio::awaitable<Result<Bytes, IoError>> ProcessRead::read_to_end() && {
  return read_all(std::move(*this));
}

asio::awaitable<Result<std::string, IoError>> ProcessRead::read_to_string() && {
  return read_text(std::move(*this));
}

asio::awaitable<Result<std::string, IoError>> ProcessRead::read_text(ProcessRead self) {
  auto bytes = co_await read_all(std::move(self));
  if (!bytes) co_return Err(bytes.error());
  if (!utf8::is_valid(bytes->view()))
    co_return Err(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  co_return bytes->to_string();
}

asio::awaitable<Result<Bytes, IoError>> ProcessRead::read_all(ProcessRead self) {
  BytesMut out(8192);
  for (;;) {
    if (out.spare().size() < 4096) out.reserve(out.size() < 65536 ? 8192 : out.size());
    auto n = co_await self.read_some(out.spare());
    if (!n) co_return Err(n.error());
    if (*n == 0) co_return std::move(out).freeze();
    out.commit(*n);
  }
}

void set_child_limits(ChildLimits limits) noexcept {
  g_memory_bytes.store(limits.memory_bytes, std::memory_order_relaxed);
  g_threads.store(limits.threads, std::memory_order_relaxed);
}

ChildLimits child_limits() noexcept {
  return ChildLimits{g_memory_bytes.load(std::memory_order_relaxed),
                     g_threads.load(std::memory_order_relaxed)};
}

std::uint64_t cpu_seconds_for(std::uint64_t timeout, unsigned threads) noexcept {
  const std::uint64_t n = std::max(threads, 1u);
  // Kept well inside rlim_t and the kernel's own arithmetic.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
  if (timeout > kMax / n) return 0;
  return timeout * n + 1;
}

IoError unsuccessful_exit_error(ExitStatus status) {
  return IoError::custom(IoErrorKind::Other, std::string(kBadStatus) + status.to_string());
}

IoError timed_out_error() { return IoError::custom(IoErrorKind::TimedOut, "timed out"); }

void limit_cpu_for_run(pid_t pid, std::uint64_t timeout) noexcept {
  const std::uint64_t run = cpu_seconds_for(timeout, std::thread::hardware_concurrency());
  if (run == 0) return;
  // utime and stime, the 14th and 15th fields of /proc/PID/stat, in clock ticks; the name
  // (2nd, in parentheses) may hold anything, so the fields are counted after its end.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return;  // gone: nothing to limit
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  const char* at = std::strrchr(text, ')');
  unsigned long long utime = 0, stime = 0;
  if (at == nullptr ||
      std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t used = (utime + stime) / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100) + 1;
  struct rlimit now{};
  if (::prlimit(pid, RLIMIT_CPU, nullptr, &now) != 0) return;
  limit(pid, RLIMIT_CPU, std::min<rlim_t>(used + run, now.rlim_max), now.rlim_max);
}

std::uint64_t resident_bytes(pid_t pid) noexcept {
  // The size and the resident set, the first two fields of /proc/PID/statm, in pages.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::optional<ExitStatus> unsuccessful_exit(const IoError& e) {
  if (e.kind() != IoErrorKind::Other) return std::nullopt;
  const std::string text = e.message();
  constexpr std::string_view kExited = "exit status: ";
  if (text.rfind(kBadStatus, 0) != 0 || text.compare(kBadStatus.size(), kExited.size(), kExited) != 0)
    return std::nullopt;
  const char* digits = text.c_str() + kBadStatus.size() + kExited.size();
  int code = 0;
  auto [end, ec] = std::from_chars(digits, text.c_str() + text.size(), code);
  if (ec != std::errc() || end != text.c_str() + text.size() || code <= 0 || code > 255) return std::nullopt;
  return ExitStatus::from_wait_status(code << 8);  // the wait status of an exit with `code`
}

}  // namespace vex::process
