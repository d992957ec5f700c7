// The parent's side of a kill -9 loop: runs one test of this very binary in a child
// process with the given environment and a pipe (its write end's number in `fd_var`),
// kills it with SIGKILL once it has used `delay` of processor time, and returns everything
// the child wrote into the pipe. `killed` tells whether the child died of the signal (not on
// its own).
//
// The delay is the child's own processor time, not the wall clock's: on a loaded machine a
// child may get little of the processor, and a kill by the clock would then land before it
// had done anything, run after run. The clock only bounds the wait (a child blocked in a
// sync uses no processor time).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace glisk::testing {

struct KilledChild {
  bool killed = false;
  int status = 0;
  std::string reported;
};

// Starts one test of this very binary in a child process with the given environment and a
// pipe (its write end's number in `fd_var`), its output dropped when `quiet`; returns the
// child's pid (or -1) and sets `read_fd` to the pipe's read end, non-blocking.
inline pid_t spawn_self(const std::string& test_filter, const std::vector<std::pair<std::string, std::string>>& env,
                        const std::string& fd_var, int& read_fd, bool quiet = false) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv(fd_var.c_str(), std::to_string(fds[1]).c_str(), 1);
    std::string filter = "--gtest_filter=" + test_filter;
    ::execl("/proc/self/exe", "glisk-crash-child", filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  read_fd = fds[0];
  return child;
}

inline void drain_pipe(int fd, std::string& out) {
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
}

// Runs the child to its end, or kills it once `limit` of wall-clock time has passed
// (`timed_out`): a child that never ends is found, not waited for. It says what it has to
// say through the pipe; its output is dropped.
struct BoundedChild {
  bool timed_out = false;
  int status = 0;
  std::string reported;
};
inline BoundedChild run_bounded(const std::string& test_filter, const std::vector<std::pair<std::string, std::string>>& env,
                                const std::string& fd_var, std::chrono::milliseconds limit) {
  BoundedChild out;
  int fd = -1;
  pid_t child = spawn_self(test_filter, env, fd_var, fd, true);
  if (child < 0) return out;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain_pipe(fd, out.reported);
    if (::waitpid(child, &out.status, WNOHANG) == child) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      out.timed_out = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &out.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  drain_pipe(fd, out.reported);
  ::close(fd);
  return out;
}

inline KilledChild run_and_kill(const std::string& test_filter, const std::vector<std::pair<std::string, std::string>>& env,
                                const std::string& fd_var, std::chrono::milliseconds delay) {
  KilledChild out;
  int fd = -1;
  pid_t child = spawn_self(test_filter, env, fd_var, fd);
  if (child < 0) return out;
  // The pipe is read while the child runs, so a child with much to report never waits on a
  // full pipe (using no processor time) until the clock runs out.
  auto drain = [&] { drain_pipe(fd, out.reported); };
  clockid_t used_clock;
  const bool by_use = ::clock_getcpuclockid(child, &used_clock) == 0;
  const auto give_up = std::chrono::steady_clock::now() + delay * 20 + std::chrono::seconds(2);
  bool exited = false;
  if (!by_use) std::this_thread::sleep_for(delay);
  while (by_use && std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(child, &out.status, WNOHANG) == child) {
      exited = true;
      break;
    }
    drain();
    timespec used{};
    if (::clock_gettime(used_clock, &used) != 0 ||
        std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec) >= delay)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &out.status, 0);
  }
  out.killed = WIFSIGNALED(out.status);
  drain();
  ::close(fd);
  return out;
}

}  // namespace glisk::testing
