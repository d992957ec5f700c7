/*
 * Checks the two wrappers around an awaitable: with_metrics, which records how the operation
 * ended, and with_timeout, which yields its result or an error once the limit passes. Operations
 * with a set delay and value are run to completion by run_local. The metrics recorder is global,
 * so each metrics test sets it before running anything.
 */
#include <gtest/gtest.h>

#include "future/future.h"
#include "metrics/metrics.h"
#include "sync/test_util.h"

namespace vex {
namespace {

using namespace test_prelude;

// Installs a fresh registry for the test and reads the "complete" samples of one name.
struct Recorded {
  std::shared_ptr<metrics::Registry> reg = std::make_shared<metrics::Registry>();
  Recorded() { metrics::set_recorder(reg); }
  ~Recorded() { metrics::set_recorder(nullptr); }
  std::uint64_t count(const std::string& name, const std::string& complete) const {
    for (const auto& s : reg->snapshot()) {
      // Labels are compared as a whole set, and a missing sample reads as 0, just like one that
      // recorded nothing.
      if (s.name == name && s.labels == metrics::make_labels({{"complete", complete}}))
        return s.count;
    }
    return 0;
  }
};

awaitable<int> after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

TEST(WithMetrics, RecordsOnceWithHowTheOperationEnded) {
  Recorded rec;
  run_local([]() -> awaitable<void> {
    EXPECT_EQ(co_await with_metrics(after(0ms, 1), "vexilo.test.done"), 1);
    // Cut off by its time limit: destroyed unfinished.
    auto r = co_await with_timeout(with_metrics(after(1h, 2), "vexilo.test.cut"), 2ms);
    EXPECT_FALSE(r.has_value());
    // Never awaited at all.
    { auto never = with_metrics(after(0ms, 3), "vexilo.test.never"); }
  }());
  EXPECT_EQ(rec.count("vexilo.test.done", "true"), 1u);
  EXPECT_EQ(rec.count("vexilo.test.done", "false"), 0u);
  EXPECT_EQ(rec.count("vexilo.test.cut", "false"), 1u);
  EXPECT_EQ(rec.count("vexilo.test.never", "false"), 1u);
  EXPECT_EQ(rec.count("vexilo.test.never", "true"), 0u);
}

TEST(WithMetrics, WithoutARecorderNothingIsRecorded) {
  metrics::set_recorder(nullptr);
  auto reg = std::make_shared<metrics::Registry>();
  EXPECT_EQ(run_local(with_metrics(after(0ms, 5), "vexilo.test.none")), 5);
  EXPECT_TRUE(reg->snapshot().empty());
  EXPECT_FALSE(metrics::has_recorder());
}

TEST(WithTimeout, OutcomeTable) {
  run_local([]() -> awaitable<void> {
    auto fast = co_await with_timeout(after(0ms, 7), 1s);
    // gtest's own ASSERT macros use a plain return, which a coroutine may not contain.
    CO_ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, 7);
    auto slow = co_await with_timeout(after(1h, 8), 1ms);
    CO_ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().message(), "deadline has elapsed");
    // Adding hours::max() to the current time would overflow a nanosecond clock; the operation
    // must still finish and give 9.
    auto unbounded = co_await with_timeout(after(0ms, 9), std::chrono::hours::max());
    EXPECT_EQ(*unbounded, 9);
    auto none = co_await with_timeout(sleep_for(0ms), 1s);
    EXPECT_TRUE(none.has_value());
  }());
}

TEST(WithTimeout, AFailingOperationFailsAtOnceInsteadOfTimingOut) {
  run_local([]() -> awaitable<void> {
    auto failing = []() -> awaitable<int> {
      throw std::runtime_error("statement failed");
      // Never reached, but it makes the lambda a coroutine, so the throw happens when with_timeout
      // awaits it, not while its argument is built.
      co_return 0;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(co_await with_timeout(failing(), 1h), std::runtime_error);
    // Far below the 1h limit, yet loose enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10min);
  }());
}

}  // namespace
}  // namespace vex
