// The child-process runner against real programs (sh, sleep, cat).
#include "process/child_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "sync/runtime.h"
#include "support/proc_text.h"

namespace vex::process {
namespace {

namespace asio = boost::asio;

// Runs one coroutine on the test's local task set, as the service's threads do.
// `f` is called inside the set, where the reader's background task can be spawned.
template <class F>
auto block_on(rt::LocalSet& set, F f) {
  using A = decltype(f());
  return set.block_on([](F f) -> A { co_return co_await f(); }(std::move(f)));
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for a parent outside this test to reap it.
  if (::kill(pid, 0) != 0) return true;
  std::istringstream stat(vex::testing::proc_text("/proc/" + std::to_string(pid) + "/stat"));
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Counts {
  std::uint64_t start = 0, end_true = 0, end_false = 0, durations = 0;
};

// Counts the process metrics per command.
class TestRecorder final : public metrics::Recorder {
 public:
  void increment_counter(std::string_view name, const metrics::Labels& labels,
                         std::uint64_t n) override {
    auto& c = counts_[label(labels, "command")];
    if (name == "vexilo.process.start") c.start += n;
    if (name == "vexilo.process.end")
      (label(labels, "completed") == "true" ? c.end_true : c.end_false) += n;
  }
  void set_gauge(std::string_view, const metrics::Labels&, double) override {}
  void increment_gauge(std::string_view, const metrics::Labels&, double) override {}
  void record_histogram(std::string_view name, const metrics::Labels& labels, double) override {
    if (name == "vexilo.process.duration") counts_[label(labels, "command")].durations += 1;
  }
  Counts counts(const std::string& command) {
    std::lock_guard lock(mu_);
    return counts_[command];
  }

 private:
  static std::string label(const metrics::Labels& labels, std::string_view key) {
    for (const auto& l : labels)
      if (l.key == key) return l.value;
    return {};
  }
  std::mutex mu_;
  std::map<std::string, Counts> counts_;
};

Counts counts_for(TestRecorder& rec, const std::string& command) { return rec.counts(command); }

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<TestRecorder>();
    metrics::set_recorder(registry_);
  }
  void TearDown() override { metrics::set_recorder(nullptr); }

  ChildProcess start(std::string command, std::vector<std::string> args, std::uint64_t timeout = 30) {
    auto r = ChildProcess::run(command, std::span<const std::string>(args), {}, timeout);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return std::move(*r);
  }
  ChildProcess sh(std::string script, std::uint64_t timeout = 30) {
    return start("sh", {"-c", std::move(script)}, timeout);
  }

  rt::LocalSet ctx_;
  std::shared_ptr<TestRecorder> registry_;
};

TEST_F(ChildProcessTest, StartFailuresAreClassified) {
  auto missing = ChildProcess::run("vexilo-no-such-tool", {}, {}, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<ProcessError::NotFound>());
  EXPECT_EQ(missing.error().message(),
            "Required command vexilo-no-such-tool not found, make sure it exists in vexilo' $PATH");
  auto c = counts_for(*registry_, "vexilo-no-such-tool");
  EXPECT_EQ(c.start, 1u);
  EXPECT_EQ(c.end_false, 1u);
  EXPECT_EQ(c.end_true, 0u);
  EXPECT_EQ(c.durations, 1u);

  auto dir = std::filesystem::temp_directory_path() /
             ("vexilo-process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "not-executable";
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), 0644);
  auto denied = ChildProcess::run(file.string(), {}, {}, 5);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is<ProcessError::PermissionDenied>()) << denied.error().log_form();
}

TEST_F(ChildProcessTest, WaitReportsTheExitStatus) {
  auto ok = block_on(ctx_, [&]() { return sh("exit 0").wait(); });
  EXPECT_TRUE(ok);
  auto failed = block_on(ctx_, [&]() { return sh("exit 1").wait(); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ProcessError::Status>());
  EXPECT_EQ(failed.error().message(), "sh Failed with exit status: 1");
  auto killed = block_on(ctx_, [&]() { return sh("kill -9 $$").wait(); });
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "sh Failed with signal: 9 (SIGKILL)");

  auto c = counts_for(*registry_, "sh");
  EXPECT_EQ(c.start, 3u);
  EXPECT_EQ(c.end_true, 1u);
  EXPECT_EQ(c.end_false, 2u);
}

TEST_F(ChildProcessTest, WaitPastTheTimeoutKillsTheChild) {
  auto child = start("sleep", {"30"}, 1);
  const pid_t pid = child.pid();
  auto r = block_on(ctx_, [&]() { return std::move(child).wait(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ProcessError::Timeout>());
  EXPECT_EQ(r.error().message(), "sleep timed out");
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(counts_for(*registry_, "sleep").end_false, 1u);
}

TEST_F(ChildProcessTest, ReaderDeliversOutputAndFailures) {
  struct Case {
    const char* script;
    std::uint64_t timeout;
    std::string output;  // when it succeeds
    std::string error;   // else the error text
  };
  const std::vector<Case> cases = {
      {"printf 'hello\\nworld'", 30, "hello\nworld", ""},
      {"true", 30, "", ""},
      {"exit 1", 30, "", "Command failed with bad status: exit status: 1"},
      {"echo partial; exit 3", 30, "", "Command failed with bad status: exit status: 3"},
      {"sleep 30", 1, "", "timed out"},
      {"sleep 30", 0, "", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = block_on(ctx_, [&]() { return sh(c.script, c.timeout).read().read_to_end(); });
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->to_string(), c.output);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

TEST_F(ChildProcessTest, ReaderOfAnEmptyOutputWaitsForTheExit) {
  // The output ends before the tool has exited: end of output comes only after success.
  auto out = block_on(ctx_, [&]() {
    return sh("exec >&-; sleep 0.2; exit 4").read().read_to_end();
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Command failed with bad status: exit status: 4");
}

TEST_F(ChildProcessTest, ReaderStreamsOutputBeforeTheOutcome) {
  struct Seen {
    std::string first;
    std::size_t total = 0;
    std::size_t largest = 0;
    std::string error;
  };
  auto read_all = [&](std::string script) {
    return block_on(ctx_, [&, script]() -> asio::awaitable<Seen> {
      auto reader = sh(script).read();
      Seen seen;
      std::array<std::byte, 65536> buf;
      for (;;) {
        auto n = co_await reader.read_some(buf);
        if (!n) {
          seen.error = n.error().message();
          break;
        }
        if (*n == 0) break;
        if (seen.total == 0) seen.first.assign(reinterpret_cast<const char*>(buf.data()), *n);
        seen.total += *n;
        seen.largest = std::max(seen.largest, *n);
      }
      co_return seen;
    });
  };

  // Output written before a failure is readable; the failure comes at the next read.
  auto failing = read_all("printf data; exec >&-; sleep 0.3; exit 2");
  EXPECT_EQ(failing.first, "data");
  EXPECT_EQ(failing.error, "Command failed with bad status: exit status: 2");

  // 64 MiB pass through the caller's buffer, one pipe read at a time.
  auto large = read_all("head -c 67108864 /dev/zero");
  EXPECT_EQ(large.error, "");
  EXPECT_EQ(large.total, 64u << 20);
  EXPECT_LE(large.largest, 65536u);
}

TEST_F(ChildProcessTest, ChildGetsOnlyTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec
  auto out = block_on(ctx_, [&]() { return sh("ls /proc/self/fd | sort -n | tr '\\n' ' '").read().read_to_end(); });
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(out) << out.error().message();
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(out->to_string(), "0 1 2 3 ");
}

TEST_F(ChildProcessTest, BytesReadStreamsInputAndOutputTogether) {
  // Far more than a pipe holds in either direction: neither side may block the other.
  std::string input(8 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31 + 7);
  auto bytes = Bytes::copy_from(input);
  auto out = block_on(ctx_, [&]() {
    return start("cat", {}).bytes_read(bytes).read_to_end();
  });
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->view() == input);
  EXPECT_EQ(counts_for(*registry_, "cat").end_true, 1u);
}

TEST_F(ChildProcessTest, ChildThatStopsReadingGivesBrokenPipe) {
  // Far more than the pipe holds, so the write is still going when the child exits.
  auto bytes = Bytes::copy_from(std::string(1 << 20, 'x'));
  auto out = block_on(ctx_, [&]() {
    return sh("exit 3").bytes_read(bytes).read_to_end();
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), IoErrorKind::BrokenPipe);
}

TEST_F(ChildProcessTest, ChildThatStopsReadingAndSucceedsGivesItsOutput) {
  // The tool took what it needed and exited successfully: the unread rest is its choice.
  auto bytes = Bytes::copy_from(std::string(1 << 20, 'x'));
  for (const auto& [script, expected] : std::vector<std::pair<std::string, std::string>>{
           {"exit 0", ""}, {"head -c 5", "xxxxx"}}) {
    auto out = block_on(ctx_, [&]() { return sh(script).bytes_read(bytes).read_to_end(); });
    ASSERT_TRUE(out) << script << ": " << out.error().message();
    EXPECT_EQ(out->to_string(), expected) << script;
  }
  EXPECT_EQ(counts_for(*registry_, "sh").end_true, 2u);
}

TEST_F(ChildProcessTest, DroppingTheReaderKillsTheChild) {
  auto child = start("sleep", {"30"});
  const pid_t pid = child.pid();
  ctx_.block_on([&]() -> asio::awaitable<void> {
    auto reader = std::move(child).read();
    // Let the task start and wait on the child, then drop the reader.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }());
  ctx_.run();
  EXPECT_TRUE(eventually_gone(pid));
  auto c = counts_for(*registry_, "sleep");
  EXPECT_EQ(c.end_false, 1u);
  EXPECT_EQ(c.end_true, 0u);
}

TEST_F(ChildProcessTest, TimeoutKillsTheWholeProcessGroup) {
  // The shell starts a helper and reports its pid; both must die at the timeout.
  auto r = block_on(ctx_, [&]() -> asio::awaitable<Result<std::pair<std::string, std::string>, IoError>> {
    auto reader = sh("sleep 30 & echo $!; wait", 1).read();
    std::string line;
    std::array<std::byte, 64> buf;
    while (line.find('\n') == std::string::npos) {
      auto n = co_await reader.read_some(buf);
      if (!n) co_return Err(n.error());
      if (*n == 0) break;
      line.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto rest = co_await std::move(reader).read_to_end();
    co_return std::pair<std::string, std::string>(line, rest ? "" : rest.error().message());
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, "timed out");
  const pid_t helper = std::stoi(r->first);
  EXPECT_TRUE(eventually_gone(helper));
}

TEST_F(ChildProcessTest, ChildrenAndTheirHelpersRunUnderTheLimits) {
  set_child_limits(ChildLimits{256u << 20, 2});
  // Each script waits for its input, which is written only once the child has started, so
  // the limits are in place by the time it looks.
  auto limits = block_on(ctx_, [&]() {
    return sh("read go; sh -c 'cat /proc/self/limits'", 7).bytes_read(Bytes::copy_from("go\n")).read_to_string();
  });
  // The thread budget is in the environment of the child and of what it starts.
  auto threads = block_on(ctx_, [&]() {
    return sh("sh -c 'echo $MAGICK_THREAD_LIMIT $OMP_THREAD_LIMIT'").read().read_to_string();
  });
  // Past the limit the tool's allocation fails and it exits unsuccessfully.
  auto big = block_on(ctx_, [&]() {
    return sh("read go; exec python3 -c 'bytearray(512 << 20)'").bytes_read(Bytes::copy_from("go\n")).read_to_end();
  });
  auto small = block_on(ctx_, [&]() {
    return sh("read go; exec python3 -c 'bytearray(64 << 20)'").bytes_read(Bytes::copy_from("go\n")).read_to_end();
  });
  set_child_limits(ChildLimits{});
  auto unlimited = block_on(ctx_, [&]() {
    return sh("read go; exec python3 -c 'bytearray(512 << 20)'").bytes_read(Bytes::copy_from("go\n")).read_to_end();
  });

  ASSERT_TRUE(threads) << threads.error().message();
  EXPECT_EQ(*threads, "2 2\n");
  ASSERT_TRUE(limits) << limits.error().message();
  // The soft and hard values of one row of /proc/<pid>/limits.
  auto row = [&](const std::string& name) {
    const auto at = limits->find(name);
    if (at == std::string::npos) return std::string("missing");
    std::istringstream line(limits->substr(at + name.size(), limits->find('\n', at) - at - name.size()));
    std::string soft, hard;
    line >> soft >> hard;
    return soft + " " + hard;
  };
  const std::uint64_t cpu = cpu_seconds_for(7, std::thread::hardware_concurrency());
  EXPECT_EQ(row("Max data size"), "268435456 268435456") << *limits;
  EXPECT_EQ(row("Max cpu time"), std::to_string(cpu) + " " + std::to_string(cpu + 1)) << *limits;
  ASSERT_FALSE(big);
  EXPECT_TRUE(unsuccessful_exit(big.error())) << big.error().message();
  EXPECT_TRUE(small) << small.error().message();
  EXPECT_TRUE(unlimited) << unlimited.error().message();
}

TEST(CpuSeconds, TimeoutTimesThreadsWithoutOverflow) {
  EXPECT_EQ(cpu_seconds_for(30, 15), 451u);
  EXPECT_EQ(cpu_seconds_for(30, 0), 31u);  // an unknown thread count counts as one
  EXPECT_EQ(cpu_seconds_for(std::numeric_limits<std::uint64_t>::max(), 8), 0u);
}

TEST(DeadlineAfter, HugeTimeoutsMeanThirtyYears) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, 5) - now, std::chrono::seconds(5));
  const auto far = deadline_after(now, std::numeric_limits<std::uint64_t>::max());
  EXPECT_GE(far - now, std::chrono::hours(24 * 365 * 29));
  EXPECT_GT(far, now);
}

}  // namespace
}  // namespace vex::process
