// A real nginx on a free loopback port, as the external validation endpoint of the ingest
// tests: /ok answers 204, /200 and /299 those statuses, /no 400, /boom 500, /moved a 302 to
// /ok. Started in the foreground as a child process, stopped with it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/media/media_fixtures.h"

// Starts nginx on a port that was free a moment before and counts it as up once it accepts a
// connection. Picking the port and binding it are separate steps, so another process can take it
// in between; the constructor therefore tries up to five times, each with a new port and a
// rewritten configuration. The process id is stored only after a successful start, and that is
// what ends the retries and tells the destructor there is a child to stop.
extern char** environ;

namespace vex::ingest_test {

// Binds port 0 so that the kernel picks one, reads it back and closes the socket. The port is free
// at that moment but not reserved.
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

// Only tells that something listens on the port, not that it is this nginx.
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

class NginxPeer {
 public:
  NginxPeer() {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
    if (pid_ <= 0) throw std::runtime_error("nginx did not start");
  }
  ~NginxPeer() {
    // Waiting after SIGTERM reaps the child and keeps dir_, destroyed after this body, in place
    // until nginx has exited.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void start() {
    port_ = free_port();
    auto d = dir_.path().string();
    // The unnamed stream closes at the end of this statement, so the configuration is complete
    // before nginx is started.
    std::ofstream(dir_.path() / "nginx.conf")
        << "worker_processes 1; error_log " << d << "/error.log; pid " << d << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; client_body_temp_path " << d << "/body; proxy_temp_path " << d
        << "/proxy; fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d
        << "/uwsgi; scgi_temp_path " << d << "/scgi;\n"
        << " server { listen 127.0.0.1:" << port_ << ";\n"
        << "  location = /ok { return 204; } location = /200 { return 200; }\n"
        << "  location = /299 { return 299; } location = /no { return 400; }\n"
        << "  location = /boom { return 500; } location = /moved { return 302 /ok; } } }\n";
    std::string conf = (dir_.path() / "nginx.conf").string();
    std::string log = (dir_.path() / "startup.log").string();
    // "daemon off;" keeps nginx in the process spawned here; otherwise it would fork away and the
    // pid could be neither watched nor stopped. "-e" sends errors from before the configuration is
    // read to the log.
    const char* argv[] = {"nginx", "-e", log.c_str(), "-p", d.c_str(), "-c", conf.c_str(),
                          "-g", "daemon off;", nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      int st;
      // Looked at before the probe, because a stranger that took the port would accept connections
      // too.
      if (::waitpid(pid, &st, WNOHANG) == pid) return;  // did not come up (port taken): retry
      if (accepts(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // Out of time: the child is killed and reaped, and pid_ stays -1, so the constructor tries
    // again. Five such attempts take about 100 seconds.
    int st;
    ::waitpid(pid, &st, 0);
  }

  test_media::TempFolder dir_{"vexilo-nginx"};
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vex::ingest_test
