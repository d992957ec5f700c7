// Helpers shared by the runtime tests: running a coroutine on a local set, timers, and a
// layer that records events with the span they were made in.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/runtime.h"
#include "trace/trace.h"

// ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(c)                     \
  do {                                        \
    if (!(c)) {                               \
      ADD_FAILURE() << "expected true: " #c;  \
      co_return;                              \
    }                                         \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

namespace vex::testing {

template <class T>
T run_local(boost::asio::awaitable<T> main) {
  rt::LocalSet set;
  return set.block_on(std::move(main));
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Yields to the other tasks of the set a few times.
inline boost::asio::awaitable<void> settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) co_await sleep_for(std::chrono::milliseconds(0));
}

// Records every event with the name of the span current at the time.
class RecordingLayer : public trace::Layer {
 public:
  bool enabled(const trace::Callsite&) const override { return true; }
  void on_event(const trace::Event& ev) override {
    std::lock_guard lock(mu_);
    events_.push_back({ev.message, std::string(ev.span.name()), ev.callsite.level});
  }
  void on_new_span(const trace::Span& s) override {
    std::lock_guard lock(mu_);
    spans_.emplace_back(s.name());
  }
  struct Rec {
    std::string message;
    std::string span;
    trace::Level level = trace::Level::Info;
  };
  std::vector<Rec> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::vector<Rec> events_;
  std::vector<std::string> spans_;
};

// Installs a RecordingLayer for the scope.
struct ScopedRecorder {
  std::shared_ptr<RecordingLayer> layer = std::make_shared<RecordingLayer>();
  ScopedRecorder() { trace::add_layer(layer); }
  ~ScopedRecorder() { trace::remove_layer(layer.get()); }
};

}  // namespace vex::testing

// What the runtime tests write in every file.
namespace vex::test_prelude {
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::run_local;
using testing::settle;
using testing::sleep_for;
}  // namespace vex::test_prelude
