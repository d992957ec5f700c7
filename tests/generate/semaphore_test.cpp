// The processing semaphore's permit count and the generation metrics guard.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "generate/semaphore.h"
#include "metrics/metrics.h"
#include "sync/runtime.h"

namespace vex::generate {
namespace {

// Checks that the permit count is one less than the processor count but at least one, and that a
// metrics guard records one start and one outcome however it ends. The guard test installs its own
// registry as the global recorder and tallies its snapshot through seen.
TEST(ProcessSemaphore, OnePermitLessThanTheProcessors) {
  EXPECT_EQ(semaphore_permits(std::nullopt), 1u);
  EXPECT_EQ(semaphore_permits(0), 1u);
  EXPECT_EQ(semaphore_permits(1), 1u);
  EXPECT_EQ(semaphore_permits(2), 1u);
  EXPECT_EQ(semaphore_permits(8), 7u);
  EXPECT_EQ(semaphore_permits(15), 14u);

  // Callers have to share one object, since separate semaphores would each hand out a full set of
  // permits.
  const sync::Semaphore& s = process_semaphore();
  EXPECT_EQ(&s, &process_semaphore());
  EXPECT_EQ(s.available_permits(), semaphore_permits(rt::available_parallelism()));
  EXPECT_FALSE(s.is_closed());
}

struct Seen {
  std::uint64_t start = 0, end_true = 0, end_false = 0, durations = 0;
};

Seen seen(const metrics::Registry& r) {
  Seen s;
  for (const auto& x : r.snapshot()) {
    if (x.name == "vexilo.generate.start") s.start += x.counter;
    if (x.name == "vexilo.generate.duration") s.durations += x.count;
    if (x.name == "vexilo.generate.end") {
      // The outcome is a label on a single metric name, and a completed value other than "true"
      // counts as false.
      for (const auto& l : x.labels)
        if (l.key == "completed") (l.value == "true" ? s.end_true : s.end_false) += x.counter;
    }
  }
  return s;
}

TEST(GenerateMetricsGuard, RecordsOnceWithItsOutcome) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::set_recorder(registry);
  {
    auto done = GenerateMetricsGuard::guard();
    std::move(done).disarm();
    auto dropped = GenerateMetricsGuard::guard();
    // Both guards leave scope here, yet end_false is 1: the moved-from guard records nothing.
    auto moved = std::move(dropped);
  }
  metrics::set_recorder(nullptr);
  const Seen s = seen(*registry);
  EXPECT_EQ(s.start, 2u);
  EXPECT_EQ(s.durations, 2u);
  EXPECT_EQ(s.end_true, 1u);
  EXPECT_EQ(s.end_false, 1u);

  // Without a recorder nothing is recorded and nothing fails.
  auto quiet = GenerateMetricsGuard::guard();
  std::move(quiet).disarm();
}

}  // namespace
}  // namespace vex::generate
