// What the queue tests share: waiting for a condition on the running set, recording log
// events and reading counters back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.h"
#include "trace/trace.h"

namespace vex::queue_test {

inline boost::asio::awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                              std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls `cond` every millisecond for up to 30 seconds; gives its last answer.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_ms(1);
  }
  co_return true;
}

class EventLog final : public trace::Layer {
 public:
  bool enabled(const trace::Callsite&) const override { return true; }
  void on_event(const trace::Event& ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(ev.message);
    times_.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count_starting(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // When each event starting with `prefix` arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> times_starting(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i].rfind(prefix, 0) == 0) out.push_back(times_[i]);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

struct ScopedLog {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  ScopedLog() { trace::add_layer(log); }
  ~ScopedLog() { trace::remove_layer(log.get()); }
};

struct ScopedMetrics {
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  ScopedMetrics() { metrics::set_recorder(registry); }
  ~ScopedMetrics() { metrics::set_recorder(nullptr); }
  // The counter's value summed over the series whose labels include `label` = `value`.
  std::uint64_t counter(const std::string& name, const std::string& label, const std::string& value) {
    std::uint64_t n = 0;
    for (const auto& s : registry->snapshot()) {
      if (s.name != name) continue;
      for (const auto& l : s.labels)
        if (l.key == label && l.value == value) n += s.counter;
    }
    return n;
  }
};

}  // namespace vex::queue_test
