// A service binary started as `<program> run` in a child process with extra environment,
// its standard output and error gathered into one text; the port is read from the
// "Starting server on <address>:<port>" line (or another marker followed by the same).
// Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vex::testing {

class ServerProcess {
 public:
  ServerProcess(const std::string& program, std::vector<std::pair<std::string, std::string>> env,
                std::string marker = "Starting server on ")
      : marker_(std::move(marker)) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "run", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ServerProcess(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits (at most 60 s, a bound for a hung child) until the output holds `text`.
  bool wait_for(const std::string& text) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60),
                 [&] { return output_.find(text) != std::string::npos || closed_; });
    return output_.find(text) != std::string::npos;
  }

  // The listening port, 0 when the server stopped before listening.
  unsigned short port() {
    if (!wait_for(marker_)) return 0;
    std::lock_guard lock(mu_);
    std::size_t at = output_.find(marker_) + marker_.size();
    std::size_t end = output_.find_first_of(" \r\n\x1b", at);
    std::string address = output_.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<unsigned short>(std::atoi(address.c_str() + colon + 1));
  }

  pid_t pid() const noexcept { return pid_; }

  // Stops the server with SIGTERM; its exit status, -1 when killed by a signal.
  int stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  std::string marker_;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool closed_ = false;
};

}  // namespace vex::testing
