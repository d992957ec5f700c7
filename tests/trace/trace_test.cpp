/*
 * Checks spans, callsites, field values and the layer registry from the inside, through small
 * layers that collect what they are told. A test installs its layer with add_layer, makes spans
 * and events through the macros and compares what the layer saw. The registry is shared by the
 * whole process, so the tests that install layers here take them out again; the callsite test
 * relies on starting with none. The last test does its work in child processes, since it has to
 * end the process while threads are logging.
 */
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/span_trace.h"
#include "trace/trace.h"

namespace vex::trace {
namespace {

// Keeps the name of the span around each event, not its message. It has no lock, so it suits only
// tests that log from one thread.
class Recorder : public Layer {
 public:
  Level min = Level::Trace;
  // Levels are ordered by severity with Trace lowest, so a min of Info turns away Trace and Debug.
  bool enabled(const Callsite& cs) const override { return cs.level >= min; }
  void on_event(const Event& ev) override { events.push_back(std::string(ev.span.name())); }
  void on_close(const SpanData& d) override { closed.push_back(d.callsite().name); }
  std::vector<std::string> events;
  std::vector<std::string> closed;
};

TEST(Span, CurrentFollowsEnterAndFieldsKeepTheirOrder) {
  auto rec = std::make_shared<Recorder>();
  add_layer(rec);
  {
    auto outer = VEX_SPAN(Level::Info, "vexilo::test", "outer", {"path", "/a"}, {"len", 3});
    auto g1 = outer.enter();
    {
      auto inner = VEX_SPAN(Level::Debug, "vexilo::test", "inner");
      EXPECT_EQ(inner.parent(), outer);
      auto g2 = inner.enter();
      VEX_EVENT(Level::Info, "vexilo::test", "in {}", "inner");
      // Only inner gets this value; the outer span's own "len" must still read 3 in the trace
      // captured next.
      inner.record("len", 5);
      SpanTrace st = SpanTrace::capture();
      ASSERT_EQ(st.frames().size(), 2u);
      EXPECT_EQ(st.frames()[0].name, "inner");
      EXPECT_EQ(st.frames()[1].name, "outer");
      EXPECT_EQ(st.frames()[1].fields,
                (std::vector<std::pair<std::string, std::string>>{{"path", "/a"}, {"len", "3"}}));
    }
    // The guard g2 ended with the block, which makes outer current again.
    EXPECT_EQ(Span::current(), outer);
    VEX_EVENT(Level::Info, "vexilo::test", "in outer");
  }
  EXPECT_TRUE(Span::current().is_none());
  EXPECT_EQ(rec->events, (std::vector<std::string>{"inner", "outer"}));
  EXPECT_EQ(rec->closed, (std::vector<std::string>{"inner", "outer"}));
  remove_layer(rec.get());
}

// The lambda gives all calls the same callsite, so an answer remembered from an earlier call would
// show. The level is changed only while the layer is out, because adding it again is what makes
// the callsite ask anew.
TEST(Callsite, InterestIsAskedAgainWhenLayersChange) {
  auto probe = [] { return VEX_SPAN(Level::Trace, "vexilo::sync", "probe"); };
  EXPECT_TRUE(probe().is_none());
  auto rec = std::make_shared<Recorder>();
  rec->min = Level::Info;
  add_layer(rec);
  EXPECT_TRUE(probe().is_none());  // TRACE below the layer's level
  remove_layer(rec.get());
  rec->min = Level::Trace;
  add_layer(rec);
  EXPECT_FALSE(probe().is_none());
  clear_layers();
  EXPECT_TRUE(probe().is_none());
}

// Each C++ type must land in its own kind: true must not turn into 1, and size_t must be held as
// an unsigned 64-bit value.
TEST(Field, ValuesKeepTheirKinds) {
  EXPECT_EQ(render(Field("a", -3).value), "-3");
  EXPECT_EQ(render(Field("a", 3u).value), "3");
  EXPECT_EQ(render(Field("a", true).value), "true");
  EXPECT_EQ(render(Field("a", std::string("x")).value), "x");
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(Field("a", std::size_t{1}).value));
}

}  // namespace
}  // namespace vex::trace

namespace vex::trace {
namespace {

// Four threads count at once, so the counter is atomic. Relaxed order is enough because nothing
// else is read on the strength of it.
class Counter : public Layer {
 public:
  bool enabled(const Callsite&) const override { return true; }
  void on_event(const Event&) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> n{0};
};

// Threads that outlive main (the blocking pool, database drivers) may log while the process
// runs its exit handlers; the registry they go through must still be there.
TEST(Registry, ThreadsStillLoggingWhileTheProcessExitsLeaveItCleanly) {
  // In this style the child runs the test binary anew instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Whether a thread is inside the registry during exit is a matter of timing, so the run is
  // repeated. Each child waits for 1000 events before it exits, which proves that logging is under
  // way.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EXIT(
        {
          auto counter = std::make_shared<Counter>();
          add_layer(counter);
          for (int t = 0; t < 4; ++t) {
            // Detached and endless, so these threads keep making spans and events until the
            // process itself is gone.
            std::thread([] {
              for (;;) {
                auto span = VEX_SPAN(Level::Info, "vexilo::test", "late");
                auto entered = span.enter();
                VEX_EVENT(Level::Info, "vexilo::test", "still running");
              }
            }).detach();
          }
          while (counter->n.load() < 1000) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vex::trace
