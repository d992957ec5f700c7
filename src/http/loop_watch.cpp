#include "http/loop_watch.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trace/trace.h"

namespace vex::http {
namespace {

constexpr auto kSample = std::chrono::microseconds(250);
constexpr auto kReport = std::chrono::seconds(1);

std::int64_t cpu_ns(clockid_t clock) {
  ::timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

bool LoopWatch::wanted() {
  const char* v = std::getenv("VEXILO_LOOP_WATCH");
  return v && *v && std::string_view(v) != "0";
}

LoopWatch::LoopWatch(std::vector<Loop> loops) : thread_([this, l = std::move(loops)]() mutable { watch(std::move(l)); }) {}

LoopWatch::~LoopWatch() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void LoopWatch::watch(std::vector<Loop> loops) {
  struct State {
    clockid_t clock{};
    bool usable = false;
    std::uint64_t steps = 0;
    std::int64_t cpu = 0;
    std::int64_t run = 0;  // CPU time of the step now running, as far as seen
  };
  std::vector<State> states(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    states[i].usable = ::pthread_getcpuclockid(loops[i].thread, &states[i].clock) == 0;
    if (states[i].usable) states[i].cpu = cpu_ns(states[i].clock);
    states[i].steps = loops[i].set->steps();
  }
  std::int64_t longest = 0;
  auto next_report = std::chrono::steady_clock::now() + kReport;
  while (!stop_.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(kSample);
    for (std::size_t i = 0; i < loops.size(); ++i) {
      State& s = states[i];
      if (!s.usable) continue;
      const std::int64_t cpu = cpu_ns(s.clock);
      const std::uint64_t steps = loops[i].set->steps();
      if (cpu < 0) continue;
      const std::int64_t spent = cpu - s.cpu;
      // A count that moved means a step ended in this interval, and the interval's CPU time
      // may belong to any number of steps: the one now running is counted from here on.
      s.run = steps == s.steps ? s.run + spent : 0;
      s.cpu = cpu;
      s.steps = steps;
      longest = std::max(longest, s.run);
    }
    if (std::chrono::steady_clock::now() >= next_report) {
      VEX_EVENT(trace::Level::Info, "vexilo::http::loop_watch",
                "Longest event-loop step in the last second: {:.2f} ms on CPU", static_cast<double>(longest) / 1e6);
      longest = 0;
      next_report += kReport;
    }
  }
}

}  // namespace vex::http
