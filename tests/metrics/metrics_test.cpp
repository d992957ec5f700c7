/*
 * Drives the metrics facade through its process-wide recorder, first with none installed and then
 * with a registry whose snapshot is checked. Each test clears the recorder so that nothing leaks
 * into the next.
 */
#include <thread>

#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace vex::metrics {
namespace {

TEST(Facade, NothingHappensWithoutARecorder) {
  set_recorder(nullptr);
  EXPECT_FALSE(has_recorder());
  increment_counter("vexilo.test.count");
  record_histogram("vexilo.test.hist", 1.0);
  EXPECT_EQ(recorder(), nullptr);
}

TEST(Registry, SeriesByNameAndLabelSet) {
  auto reg = std::make_shared<Registry>(std::vector<double>{0.1, 1.0});
  set_recorder(reg);
  // The two increments give their labels in opposite order yet must land in one series: 2 + 3 = 5.
  increment_counter("vexilo.test.count", 2, make_labels({{"b", "2"}, {"a", "1"}}));
  increment_counter("vexilo.test.count", 3, make_labels({{"a", "1"}, {"b", "2"}}));
  set_gauge("vexilo.test.gauge", 4.5);
  increment_gauge("vexilo.test.gauge", -1.5);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 250; ++i) record_histogram("vexilo.test.hist", i % 2 ? 0.05 : 5.0);
    });
  }
  for (auto& t : ts) t.join();
  set_recorder(nullptr);
  auto snap = reg->snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].name, "vexilo.test.count");
  EXPECT_EQ(snap[0].counter, 5u);
  EXPECT_EQ(snap[0].labels, make_labels({{"a", "1"}, {"b", "2"}}));
  EXPECT_DOUBLE_EQ(snap[1].gauge, 3.0);
  EXPECT_EQ(snap[2].count, 1000u);
  EXPECT_NEAR(snap[2].sum, 500 * 0.05 + 500 * 5.0, 1e-6);
  // Buckets are cumulative: 0.05 counts under both 0.1 and 1.0, while 5.0 exceeds both bounds and
  // shows only in count and sum.
  EXPECT_EQ(snap[2].bucket_counts, (std::vector<std::uint64_t>{500, 500}));
}

}  // namespace
}  // namespace vex::metrics
