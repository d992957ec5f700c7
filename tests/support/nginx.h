// nginx as a remote origin for tests: started in the foreground as a child process on a free
// loopback port, with a generated configuration, pid and temporary paths in its own temporary
// folder (no root needed), serving a folder of files, with every request written to an access
// log that tests read. Stopped when the object goes. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/media/media_fixtures.h"

extern char** environ;

namespace vex::testing {

// The text percent-encoded for a query value (a URL handed to the service, say).
inline std::string query_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A loopback port nothing listens on at the moment of the call.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on the loopback port.
inline bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Nginx {
 public:
  // Serves the files of `root`; `extra` is added to the server block (locations, returns).
  explicit Nginx(std::string extra = {}) : extra_(std::move(extra)) {
    std::filesystem::create_directories(root());
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
    if (pid_ <= 0) throw std::runtime_error("nginx did not start: " + read(dir_.path() / "error.log"));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // The folder nginx serves.
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Writes a file to serve.
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(root() / name, std::ios::binary) << bytes;
  }

  // The access log, one "<method> <uri> <status>" line per finished request.
  std::vector<std::string> access_log() const {
    std::vector<std::string> lines;
    std::istringstream in(read(dir_.path() / "access.log"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

  // How many requests for the path nginx has finished, counted once every request sent before
  // this call is in the log: a request for a marker path is sent and awaited in the log
  // (one worker finishes and logs requests in the order they end).
  std::size_t requests_for(const std::string& path) {
    const std::string marker = "/.marker-" + std::to_string(++markers_);
    (void)test_media::shell("curl -s -o /dev/null --max-time 30 " + test_media::quote(url(marker)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::size_t count = 0;
      bool seen = false;
      for (const std::string& line : access_log()) {
        if (line.rfind("GET " + marker + " ", 0) == 0) seen = true;
        if (line.rfind("GET " + path + " ", 0) == 0 || line.rfind("HEAD " + path + " ", 0) == 0) ++count;
      }
      if (seen || std::chrono::steady_clock::now() > until) return count;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void start() {
    port_ = free_port();
    const std::string d = dir_.path().string();
    std::ofstream(dir_.path() / "nginx.conf")
        << "worker_processes 1; error_log " << d << "/error.log; pid " << d << "/nginx.pid;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << " log_format plain '$request_method $uri $status';\n"
        << " access_log " << d << "/access.log plain;\n"
        << " client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
        << " fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi; scgi_temp_path " << d
        << "/scgi;\n"
        << " types { image/png png; image/jpeg jpg; video/mp4 mp4; }\n"
        << " default_type application/octet-stream;\n"
        << " server {\n  listen 127.0.0.1:" << port_ << ";\n  root " << root().string() << ";\n  " << extra_
        << "\n }\n}\n";
    const std::string conf = (dir_.path() / "nginx.conf").string();
    const std::string log = (dir_.path() / "startup.log").string();
    const char* argv[] = {"nginx", "-e", log.c_str(), "-p", d.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) return;  // did not come up (port taken): retry
      if (accepts(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }

  test_media::TempFolder dir_{"vexilo-nginx"};
  std::string extra_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int markers_ = 0;
};

}  // namespace vex::testing
