// The access-time batcher that both repositories use, with a writer that the test holds
// half-way: what a read sees while a batch is being written, and what comes after it.
#include "repo/access_batch.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vex::repo {
namespace {

using namespace std::chrono_literals;
using Batch = AccessBatch<std::string, int>::Batch;

// Records every batch; the first one waits until the test lets it finish.
struct HeldWriter {
  std::mutex mu;
  std::vector<Batch> written;
  std::vector<std::string> events;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;

  bool fail_first = false;

  bool write(const Batch& b) {
    bool hold;
    {
      std::lock_guard lock(mu);
      hold = std::exchange(first, false);
    }
    if (hold) {
      started.set_value();
      released.wait();
      if (fail_first) return false;
    }
    std::lock_guard lock(mu);
    written.push_back(b);
    events.push_back("written");
    return true;
  }
};

TEST(AccessBatch, ABatchUnderWayStaysVisibleAndNothingOverTakesIt) {
  HeldWriter w;
  std::future<void> first, forgotten;
  {
    // The interval outlasts the test: every write but the last is a drain of the test's.
    AccessBatch<std::string, int> batch([&w](const Batch& b) { return w.write(b); }, 1h);
    batch.record("a", 1);
    batch.record("a", 2);  // folds into the same batch
    batch.record("gone", 1);
    first = std::async(std::launch::async, [&] { batch.drain(); });
    w.started.get_future().wait();  // the first batch is being written, and held
    EXPECT_EQ(batch.pending("a"), 2);
    batch.record("a", 3);  // a later value wins over the one being written
    EXPECT_EQ(batch.pending("a"), 3);
    // Dropping a value and running the removal waits for the write under way.
    forgotten = std::async(std::launch::async, [&] {
      batch.forget("gone", [&] {
        std::lock_guard lock(w.mu);
        w.events.push_back("removed");
      });
    });
    EXPECT_EQ(forgotten.wait_for(50ms), std::future_status::timeout);
    w.release.set_value();
    first.wait();
    forgotten.wait();
    EXPECT_FALSE(batch.pending("gone").has_value());
    batch.drain();  // writes what is recorded before it returns
    EXPECT_FALSE(batch.pending("a").has_value());
    batch.record("last", 7);
  }  // the end writes the rest
  ASSERT_EQ(w.written.size(), 3u);
  EXPECT_EQ(w.written[0], (Batch{{"a", 2}, {"gone", 1}}));
  EXPECT_EQ(w.written[1], (Batch{{"a", 3}}));
  EXPECT_EQ(w.written[2], (Batch{{"last", 7}}));
  EXPECT_EQ(w.events, (std::vector<std::string>{"written", "removed", "written", "written"}));
}

// A write that fails hands its batch back: the next interval writes it again, with the values
// recorded meanwhile winning and a value forgotten meanwhile left out.
TEST(AccessBatch, AFailedBatchIsWrittenAgainAtTheNextInterval) {
  HeldWriter w;
  w.fail_first = true;
  AccessBatch<std::string, int> batch([&w](const Batch& b) { return w.write(b); }, 20ms);
  batch.record("a", 1);
  batch.record("b", 1);
  batch.record("gone", 1);
  w.started.get_future().wait();  // the interval's write is under way, and will fail
  batch.record("a", 2);
  batch.forget("gone");
  w.release.set_value();
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto written = [&] {
    std::lock_guard lock(w.mu);
    return w.written.size();
  };
  while (written() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::lock_guard lock(w.mu);
  ASSERT_EQ(w.written.size(), 1u);
  EXPECT_EQ(w.written[0], (Batch{{"a", 2}, {"b", 1}}));
}

}  // namespace
}  // namespace vex::repo
