// The child-process runner: every external media tool (magick, ffprobe, ffmpeg, exiftool)
// runs through it.
//
// A started command is a ChildProcess with piped standard input and output; its standard
// error is the service's own. Each run is counted and timed ("vexilo.process.*" metrics),
// bounded by a timeout in whole seconds, and killed with SIGKILL when the timeout passes or
// the run is abandoned. The child runs in a process group of its own and the whole group is
// killed, so helpers a tool starts (the magick front starts ImageMagick, ffmpeg, cjxl) die
// with it.
//
// Every child also gets resource limits, inherited by every process it starts: a memory
// limit (RLIMIT_DATA, the private writable memory a process may map, set process-wide with
// set_child_limits; none until set), a thread budget for the tools that size their own
// thread pools (MAGICK_THREAD_LIMIT and OMP_THREAD_LIMIT in its environment, set the same
// way) and a CPU-time limit of the run's timeout times the
// machine's hardware threads (a tool cannot spend more in its wall time, so only a runaway
// one that escaped its deadline meets it). A tool past its memory limit sees its
// allocations fail and exits unsuccessfully. The limits are applied as the child starts:
// posix_spawn returns once the program is executed, before it has read any input.
//
// A ChildProcess is consumed in one of two ways:
//  - wait(): wait for the exit (tools that write their result to a file);
//  - read() / bytes_read() / spawn_fn(): a ProcessRead over standard output, while the task
//    "await-process" feeds standard input and waits for the exit in the background. The
//    reader reports end of output only after the output ended and the tool succeeded; a
//    failure is reported at the next read after it happened.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/bytes.h"
#include "core/errors/process_error.h"
#include "core/io_error.h"
#include "core/result.h"

namespace vex::process {

// The limits of every child started from now on.
struct ChildLimits {
  // RLIMIT_DATA in bytes for the child and each process it starts; 0 for none.
  std::uint64_t memory_bytes = 0;
  // The threads ImageMagick and OpenMP tools may run (MAGICK_THREAD_LIMIT, OMP_THREAD_LIMIT);
  // 0 for their own choice, a thread per processor.
  unsigned threads = 0;
  friend bool operator==(const ChildLimits&, const ChildLimits&) = default;
};
void set_child_limits(ChildLimits limits) noexcept;
ChildLimits child_limits() noexcept;

// The CPU seconds a run with `timeout` may use: `timeout` for each of `threads` hardware
// threads, plus one; none (0) when that cannot be represented.
std::uint64_t cpu_seconds_for(std::uint64_t timeout, unsigned threads) noexcept;

// One variable added to a child's environment (on top of the inherited one).
struct EnvVar {
  std::string name;
  std::string value;
};

// The per-run metrics record: one "vexilo.process.start" when made, one duration sample and
// one "vexilo.process.end" when it ends, labelled "completed" = "true" once disarmed.
class MetricsGuard {
 public:
  static MetricsGuard guard(std::string command);
  MetricsGuard(MetricsGuard&& o) noexcept;
  MetricsGuard& operator=(MetricsGuard&&) = delete;
  MetricsGuard(const MetricsGuard&) = delete;
  ~MetricsGuard();

  void disarm() noexcept { armed_ = false; }

 private:
  explicit MetricsGuard(std::string command);
  std::chrono::steady_clock::time_point start_;
  std::string command_;
  bool armed_ = true;
  bool moved_ = false;
};

// The platform side of a started child: its pid (which is also its process group) and
// whether it has been reaped. Destroying it while the child may still run kills the group
// and leaves the reaping to a background thread.
class Child {
 public:
  Child(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return status_.has_value(); }
  // Whether the child has ended (reaping it if so); does not wait.
  bool exited() { return try_reap().has_value(); }
  // SIGKILL to the child's whole process group (nothing once reaped).
  void kill() noexcept;
  // Waits for the exit and reaps the child; cancellable. The status once reaped.
  boost::asio::awaitable<Result<ExitStatus, IoError>> wait();

 private:
  std::optional<ExitStatus> try_reap();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
};

using Pipe = boost::asio::posix::stream_descriptor;
class ProcessRead;

// An owned file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  // A tool kept running for many exchanges over its standard input and output: its parts,
  // owned by the caller. Dropping `child` kills it.
  struct Kept {
    Child child;
    UniqueFd input;
    UniqueFd output;
    MetricsGuard guard;  // disarm before a planned end
    std::string program;  // the file run, as find_on_path found it
  };

  // The standard-input writer of spawn_fn: gets the pipe, returns when done with it.
  using Writer = std::function<boost::asio::awaitable<Result<void, IoError>>(Pipe)>;

  // Starts `command` (looked up on the search path) with `args`, the inherited environment
  // plus `envs`, piped standard input and output, and a timeout of `timeout` seconds.
  static Result<ChildProcess, ProcessError> run(std::string_view command,
                                                std::span<const std::string> args,
                                                std::span<const EnvVar> envs,
                                                std::uint64_t timeout);
  static Result<ChildProcess, ProcessError> run(std::string_view command,
                                                std::initializer_list<std::string> args,
                                                std::initializer_list<EnvVar> envs,
                                                std::uint64_t timeout) {
    std::vector<std::string> a(args);
    std::vector<EnvVar> e(envs);
    return run(command, std::span<const std::string>(a), std::span<const EnvVar>(e), timeout);
  }

  // Starts `command` as run() does, to be kept: the memory limit is every child's, the CPU
  // limit is set for each exchange by limit_cpu_for_run (none until then), and the child is
  // killed when the service ends (setpriv, which must be on the search path, starts it from
  // a thread that ends only with the process).
  static Result<Kept, ProcessError> keep(std::string_view command,
                                         std::span<const std::string> args,
                                         std::span<const EnvVar> envs);

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() = default;

  const std::string& command() const noexcept { return command_; }
  pid_t pid() const noexcept { return child_.pid(); }

  // Closes standard input and waits for the exit under the timeout; standard output is not
  // read. Status for an unsuccessful exit, Timeout (child killed) when the time runs out.
  boost::asio::awaitable<Result<void, ProcessError>> wait() &&;

  // A reader over standard output; standard input is closed at once. The background task
  // "await-process" runs on the calling thread's local task set (a thread without one is a
  // programming error: std::logic_error).
  ProcessRead read() &&;
  // As read(), with `input` written to standard input in the background (not copied).
  ProcessRead bytes_read(Bytes input) &&;
  // The general form: `writer` gets standard input. A writer that fails with a broken pipe
  // (the tool stopped reading) fails the run only if the tool then exits unsuccessfully.
  ProcessRead spawn_fn(Writer writer) &&;

  // The same on an explicit executor, which must be the caller's own single-threaded one.
  ProcessRead read(boost::asio::any_io_executor ex) &&;
  ProcessRead bytes_read(boost::asio::any_io_executor ex, Bytes input) &&;
  ProcessRead spawn_fn(boost::asio::any_io_executor ex, Writer writer) &&;

 private:
  ChildProcess(std::string command, Child child, UniqueFd stdin_fd, UniqueFd stdout_fd,
               MetricsGuard guard, std::uint64_t timeout);
  static boost::asio::awaitable<Result<void, ProcessError>> wait_impl(ChildProcess self);
  // `cpu_limit` false: none for now (a kept tool's is set per exchange). The metrics name
  // the run `label`, or `command` when it is empty.
  static Result<ChildProcess, IoError> spawn(std::string command,
                                             std::span<const std::string> args,
                                             std::span<const EnvVar> envs,
                                             std::uint64_t timeout, bool cpu_limit,
                                             std::string label);

  std::string command_;
  Child child_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  MetricsGuard guard_;
  std::uint64_t timeout_;
};

namespace detail {
struct Outcome;
}

// The reader over a child's standard output. Destroying it aborts the background task,
// which kills the child.
class ProcessRead {
 public:
  ProcessRead(ProcessRead&&) noexcept;
  ProcessRead& operator=(ProcessRead&&) = delete;
  ProcessRead(const ProcessRead&) = delete;
  ~ProcessRead();

  // Reads into `buf` straight from the pipe: the number of bytes read, 0 at the end of the
  // output (after the tool succeeded), or the error of the tool or of the read.
  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf);

  // The whole output; consumes the reader (so a temporary reader is safe to use).
  boost::asio::awaitable<Result<Bytes, IoError>> read_to_end() &&;
  // The whole output as UTF-8 text; other bytes are an InvalidData error.
  boost::asio::awaitable<Result<std::string, IoError>> read_to_string() &&;

 private:
  friend class ChildProcess;
  ProcessRead(std::shared_ptr<detail::Outcome> outcome, std::unique_ptr<Pipe> output,
              std::chrono::steady_clock::time_point deadline);
  static boost::asio::awaitable<Result<Bytes, IoError>> read_all(ProcessRead self);
  static boost::asio::awaitable<Result<std::string, IoError>> read_text(ProcessRead self);

  std::shared_ptr<detail::Outcome> outcome_;
  std::unique_ptr<Pipe> output_;
  std::unique_ptr<boost::asio::steady_timer> deadline_;
  bool done_ = false;
  bool output_finished_ = false;
};

// The file the search path names for `command` (one holding a '/' names itself), or none.
std::optional<std::string> find_on_path(std::string_view command);

// The reader's errors: for a tool that exited unsuccessfully or was killed (`status`), and
// for one that ran out of time.
IoError unsuccessful_exit_error(ExitStatus status);
IoError timed_out_error();

// For a kept tool (ChildProcess::keep) about to run an exchange of `timeout` seconds: the CPU
// time it has used so far plus what a run of `timeout` may use (cpu_seconds_for), past which
// it gets SIGXCPU.
void limit_cpu_for_run(pid_t pid, std::uint64_t timeout) noexcept;

// The memory a running process holds now (its resident set), in bytes; 0 once it is gone.
std::uint64_t resident_bytes(pid_t pid) noexcept;

// The exit status when a reader's error says the tool ran and exited unsuccessfully (not a
// time-out, a signal or an I/O failure): the tool refused its input.
std::optional<ExitStatus> unsuccessful_exit(const IoError& e);

// The instant `timeout` seconds from `now`, or 30 years ahead when that cannot be
// represented (no effective deadline).
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint64_t timeout) noexcept;

}  // namespace vex::process
