// One-shots, lazy globals and the IO pool.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/oneshot.h"
#include "core/threadpool.h"

using namespace glisk;
using namespace std::chrono_literals;

TEST(OneShot, WaitAfterFillAndUnfilledDrop) {
  auto [f, s] = OneShot<int>::pair();
  std::move(f).fill(7);
  EXPECT_EQ(std::move(s).wait(), std::optional<int>(7));

  auto [f2, s2] = OneShot<int>::pair();
  // The pause makes it likely that the main thread is already blocked in wait when the filler goes
  // away, so the drop has to wake it.
  std::thread t([f = std::move(f2)]() mutable {
    std::this_thread::sleep_for(10ms);
    // Moving the filler into a local destroys it at the end of the lambda body without a fill, and
    // the waiter then gets an empty optional.
    auto dropped = std::move(f);
  });
  EXPECT_EQ(std::move(s2).wait(), std::nullopt);
  t.join();
}

TEST(OneShot, PollYieldsOnceAndKeepsTheLatestWaker) {
  auto [f, s] = OneShot<int>::pair();
  int first = 0, second = 0;
  EXPECT_FALSE(s.poll([&] { ++first; }).ready);
  // A poll that is not ready stores its waker in place of the earlier one, so the fill calls the
  // second and not the first.
  EXPECT_FALSE(s.poll([&] { ++second; }).ready);
  std::move(f).fill(3);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  auto p = s.poll(nullptr);
  EXPECT_TRUE(p.ready);
  EXPECT_EQ(p.value, std::optional<int>(3));
  // The value is handed out once; a further poll reports not ready.
  EXPECT_FALSE(s.poll(nullptr).ready);
}

namespace {
std::atomic<int> creations{0};
int* make_value() {
  creations.fetch_add(1);
  // The sleep widens the window in which other threads reach deref while the value is still being
  // made.
  std::this_thread::sleep_for(5ms);
  return new int(42);
}
Lazy<int> lazy_value(&make_value);
}  // namespace

TEST(Lazy, CreatesOnceAcrossThreads) {
  std::vector<std::thread> ts;
  std::set<int*> seen;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      int* p = &lazy_value.deref();
      // The lock is taken after deref, otherwise the mutex would serialise the very calls that are
      // meant to race.
      std::lock_guard l(mu);
      seen.insert(p);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(creations.load(), 1);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(*lazy_value, 42);
}

TEST(ThreadPool, RunsJobsOnNamedThreadsAndReturnsValues) {
  // The name is read inside the job because it must be that of the thread running it.
  auto shot = threadpool::spawn([] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  ASSERT_TRUE(shot);
  auto name = std::move(*shot).wait();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("glisk-io-", 0), 0u) << *name;
  // A lower limit, since other tests in the same process may have made the pool grow.
  EXPECT_GE(threadpool::stats().thread_count, 7u);

  // Many jobs at once all complete, whatever threads get added.
  std::vector<OneShot<int>> shots;
  // 64 sleeping jobs outnumber the seven starting threads, so some must queue or cause new
  // threads. Results are matched by index, whatever order the jobs finish in.
  for (int i = 0; i < 64; ++i) {
    auto s = threadpool::spawn([i] {
      std::this_thread::sleep_for(1ms);
      return i * 2;
    });
    ASSERT_TRUE(s);
    shots.push_back(std::move(*s));
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(std::move(shots[static_cast<std::size_t>(i)]).wait(), std::optional<int>(i * 2));
  EXPECT_LE(threadpool::stats().thread_count, 128u);

  // A job returning void still completes with a value, so an empty result is left to mean that the
  // job did not finish.
  auto unit = threadpool::spawn([] {});
  ASSERT_TRUE(unit);
  EXPECT_TRUE(std::move(*unit).wait().has_value());
}

TEST(ThreadPool, FirstUseStartsSevenNamedThreads) {
  // Run in a child process so that this is the process's first use of the pool.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style runs the test binary anew for the child, so no earlier pool use carries
  // over. Exit code 2 means a thread name was not found, 3 a wrong thread count.
  EXPECT_EXIT(
      {
        auto s = threadpool::spawn([] { return 1; });
        (void)std::move(*s).wait();
        std::set<std::string> names;
        for (int i = 0; i < 7; ++i) names.insert("glisk-io-" + std::to_string(i));
        // The names are visible in /proc for every live thread.
        std::set<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream in(e.path() / "comm");
          std::string n;
          std::getline(in, n);
          found.insert(n);
        }
        for (const auto& n : names)
          if (!found.count(n)) std::exit(2);
        std::exit(threadpool::stats().thread_count == 7 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, APanickedJobBreaksThePoolButQueuedJobsStillRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Breaking the pool affects the whole process, so it happens in a child and the pool of the
  // other tests stays usable. The exit codes tell which step failed.
  EXPECT_EXIT(
      {
        auto bad = threadpool::spawn([]() -> int { throw std::runtime_error("job failed"); });
        // The job's one-shot completes without a value.
        if (std::move(*bad).wait().has_value()) std::exit(2);
        while (!threadpool::stats().pool_broken) std::this_thread::yield();
        // Keep the remaining threads busy so that the next spawn wants a new thread.
        std::atomic<bool> release{false};
        std::vector<OneShot<Unit>> blockers;
        for (int i = 0; i < 6; ++i)
          blockers.push_back(std::move(*threadpool::spawn([&] {
            while (!release.load()) std::this_thread::yield();
          })));
        Result<OneShot<Unit>> refused = Error::corruption();
        for (int i = 0; i < 16 && refused.is_ok() == false; ++i) {
          // Spawns may succeed before one is refused, hence several tries. refused starts as a
          // Corruption error, so if no spawn fails the kind check below exits with 3.
          auto r = threadpool::spawn([] {});
          if (!r) {
            refused = std::move(r);
            break;
          }
        }
        if (refused.is_ok() || refused.error().kind() != Error::Kind::ReportableBug) std::exit(3);
        if (refused.error().display().find("IO thread unexpectedly panicked.") == std::string::npos) std::exit(4);
        release = true;
        for (auto& b : blockers) (void)std::move(b).wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
