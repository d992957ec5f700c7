// A small HTTP/1.1 server on a loopback port chosen by the kernel, for the client's tests:
// it reads each request (head and body, by length or chunked), hands it to a handler and
// writes the handler's raw answer, keeping connections open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Takes loopback connections on one thread and serves each on a thread of its own, which cuts
// requests one after another from a buffer kept for the whole connection. A parsed request is
// copied into the shared list before the handler sees it, so a test holding an answer can already
// find the request there. The mutex guards that list, the sockets and the worker threads. The
// handler runs outside the mutex, so several connections can be inside it at once. Destruction
// wakes blocked threads by shutting their sockets down, and closes the descriptors after the
// joins.
struct SeenRequest {
  std::string head;
  std::string body;
  std::string header(std::string_view name) const {
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties a match to the start of a header line: "length" does not match
    // inside "Content-Length:".
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ":";
    auto at = lower_head.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    // Lowering case keeps every offset, so a position found in the lowered copy also cuts the
    // value, in its own case, from the head.
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  std::string target() const {
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two bytes from 4 are taken: "/a".
    auto a = head.find(' ');
    auto b = head.find(' ', a + 1);
    return head.substr(a + 1, b - a - 1);
  }
};

class TestServer {
 public:
  // The handler gets each request and the connection's socket; it returns the raw bytes to
  // write (it may also write to the socket itself and return empty).
  using Handler = std::function<std::string(const SeenRequest&, int fd)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(fd_, 64);
    // The bind went out with port 0; getsockname writes the bound address, with the real port,
    // over it.
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket listens and every member the loop touches has been built.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    // Set before the shutdown, so a connection accepted at that moment is closed instead of
    // getting a worker.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    // serve() leaves its socket open when it returns; this is where the descriptors are released,
    // after no worker can use them.
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  int connections() const { return accepted_.load(); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool read_more(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int c) {
    std::string buf;
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(c, buf)) return;
      }
      SeenRequest req;
      // The head keeps the line break of its last header, which header() needs to find that
      // value's end; the erase drops the blank line too.
      req.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      std::string te = req.header("transfer-encoding");
      std::string cl = req.header("content-length");
      if (te.find("chunked") != std::string::npos) {
        for (;;) {
          std::size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos) {
            if (!read_more(c, buf)) return;
          }
          std::size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
          // A chunk is its size line, the data and a line break after each: "5\r\nhello\r\n" has
          // le = 1 and needs 1 + 2 + 5 + 2 = 10 bytes.
          while (buf.size() < le + 2 + size + 2) {
            if (!read_more(c, buf)) return;
          }
          req.body.append(buf, le + 2, size);
          buf.erase(0, le + 2 + size + 2);
          if (size == 0) break;
        }
      } else if (!cl.empty()) {
        std::size_t size = std::stoul(cl);
        while (buf.size() < size) {
          if (!read_more(c, buf)) return;
        }
        req.body = buf.substr(0, size);
        buf.erase(0, size);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      std::string out = handler_(req, c);
      std::size_t off = 0;
      while (off < out.size()) {
        // A send may take only part of the answer, hence the offset. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
  }

  Handler handler_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

// Each extra header must bring its own "\r\n", since only the blank line is added after them.
inline std::string http_ok(std::string_view body, std::string_view extra_headers = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}
