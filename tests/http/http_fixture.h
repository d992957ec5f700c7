// A live server on a loopback port chosen by the kernel, and a small blocking client.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"
#include "trace/trace.h"

namespace vex::http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::string body;
  bhttp::fields headers;
  // Beast compares field names without regard to case. A missing header reads as an empty string,
  // so a test cannot tell it from a header sent with no value.
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request on its own connection and reads the answer.
inline Reply send(unsigned short port, bhttp::verb method, std::string target,
                  const Headers& headers = {}, std::string body = {}) {
  // The calls below are synchronous, so this context is never run. The socket closes on return,
  // which ends the connection after one exchange.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  // A POST is prepared even with an empty body, so that it carries "Content-Length: 0".
  if (!body.empty() || method == bhttp::verb::post) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  bhttp::write(s, req);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  // The answer to HEAD may name a length with no body after it. Without this the parser would wait
  // for those bytes.
  if (method == bhttp::verb::head) p.skip(true);
  // Throws boost::system::system_error if the connection ends before the message does, which the
  // streaming tests rely on.
  bhttp::read(s, buf, p);
  auto res = p.release();
  Reply r;
  r.status = res.result_int();
  r.body = res.body();
  r.headers = res.base();
  return r;
}

inline Reply get(unsigned short port, std::string target, const Headers& headers = {}) {
  return send(port, bhttp::verb::get, std::move(target), headers);
}

class LiveServer {
 public:
  explicit LiveServer(AppFactory factory, ServerSettings settings = two_workers())
      : server_(std::move(factory), settings) {
    auto bound = server_.bind({asio::ip::make_address("127.0.0.1"), 0});
    // A constructor cannot use the ASSERT macros, which return from the function, so the failure
    // is recorded and execution goes on.
    if (!bound) ADD_FAILURE() << bound.error().message();
    server_.start();
  }
  ~LiveServer() {
    server_.stop(true);
    server_.wait();
  }
  // The bind above asks for port 0, so the real port is known only from the bound endpoint.
  unsigned short port() const { return server_.local_endpoint().port(); }
  Server& server() { return server_; }

  static ServerSettings two_workers() {
    ServerSettings s;
    s.workers = 2;
    return s;
  }

 private:
  Server server_;
};

using LogLevel = trace::Level;

// Collects the log events of the service while alive.
class LogCapture {
 public:
  LogCapture() : layer_(std::make_shared<Layer>()) { trace::add_layer(layer_); }
  ~LogCapture() { trace::remove_layer(layer_.get()); }
  // Returns a copy made under the lock, so a test may look while the server's threads are still
  // logging.
  std::vector<std::string> lines(LogLevel level) {
    std::lock_guard lock(layer_->mutex);
    std::vector<std::string> out;
    for (const auto& [l, m] : layer_->lines)
      if (l == level) out.push_back(m);
    return out;
  }
  // Matches the whole message, not a part of it.
  std::size_t count(LogLevel level, std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : lines(level))
      if (m == text) ++n;
    return n;
  }

 private:
  struct Layer : trace::Layer {
    bool enabled(const trace::Callsite& cs) const override { return !cs.is_span; }
    void on_event(const trace::Event& e) override {
      std::lock_guard lock(mutex);
      lines.emplace_back(e.callsite.level, e.message);
    }
    std::mutex mutex;
    std::vector<std::pair<LogLevel, std::string>> lines;
  };
  // Shared with the trace registry. This reference keeps the layer's address valid for the removal
  // in the destructor.
  std::shared_ptr<Layer> layer_;
};

}  // namespace vex::http::testing
