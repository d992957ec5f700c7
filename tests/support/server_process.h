// A service binary started in a child process (`<program> run`, or other arguments) with extra
// environment, its standard output and error gathered into one text; the port is read from the
// "Starting server on <address>:<port>" line (or another marker followed by an address or a
// bare port). A child still running when the object goes is stopped with SIGTERM.
// Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vex::testing {

class ServerProcess {
 public:
  ServerProcess(const std::string& program, std::vector<std::pair<std::string, std::string>> env,
                std::string marker = "Starting server on ", std::vector<std::string> args = {"run"})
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
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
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

  // Waits (at most 60 s, a bound for a hung child) until the output holds `text` `times` times.
  bool wait_for(const std::string& text, std::size_t times = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count(text) >= times || closed_; });
    return count(text) >= times;
  }

  // The listening port, 0 when the server stopped before listening.
  unsigned short port() { return port(marker_); }
  // The port written after `marker`.
  unsigned short port(const std::string& marker) {
    if (!wait_for(marker)) return 0;
    std::lock_guard lock(mu_);
    std::size_t at = output_.find(marker) + marker.size();
    std::size_t end = output_.find_first_of(" \r\n\x1b", at);
    std::string address = output_.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::size_t colon = address.rfind(':');
    return static_cast<unsigned short>(std::atoi(address.c_str() + (colon == std::string::npos ? 0 : colon + 1)));
  }

  pid_t pid() const noexcept { return pid_; }

  void signal(int sig) { ::kill(pid_, sig); }
  // Stops the server with SIGTERM; its exit status, -1 when killed by a signal.
  int stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  // The exit status once the child has ended, -1 when killed by a signal.
  int wait() {
    if (waited_) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    waited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (reader_.joinable()) reader_.join();
    // Named in the output, which failing tests print: a crash and a kill look alike otherwise.
    if (WIFSIGNALED(st)) {
      std::lock_guard lock(mu_);
      output_ += "\n[ended by signal " + std::to_string(WTERMSIG(st)) + " (" + ::strsignal(WTERMSIG(st)) +
                 (WCOREDUMP(st) ? "), core dumped]\n" : ")]\n");
    }
    return status_;
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  // Under the lock.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) ++n;
    return n;
  }

  std::string marker_;
  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool closed_ = false;
};

}  // namespace vex::testing
