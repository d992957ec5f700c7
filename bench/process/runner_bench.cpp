// The child-process runner against its physical peers, run by hand:
//   build-*/bench/process/vex_process_bench
//   hyperfine -N --warmup 50 /bin/true          (spawn floor; compare with BM_SpawnWait)
//   BM_RawPipe below (dd into cat through a shell pipe; compare with BM_CatThroughput)
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "process/child_process.h"
#include "sync/runtime.h"

namespace {

namespace asio = boost::asio;
using vex::process::ChildProcess;

void BM_SpawnWait(benchmark::State& state) {
  vex::rt::LocalSet set;
  for (auto _ : state) {
    auto ok = set.block_on([]() -> asio::awaitable<bool> {
      auto child = ChildProcess::run("/bin/true", {}, {}, 30);
      if (!child) co_return false;
      co_return static_cast<bool>(co_await std::move(*child).wait());
    }());
    if (!ok) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_SpawnWait)->Unit(benchmark::kMicrosecond);

void BM_SpawnRead(benchmark::State& state) {
  vex::rt::LocalSet set;
  for (auto _ : state) {
    auto ok = set.block_on([]() -> asio::awaitable<bool> {
      auto child = ChildProcess::run("/bin/true", {}, {}, 30);
      if (!child) co_return false;
      co_return static_cast<bool>(co_await std::move(*child).read().read_to_end());
    }());
    if (!ok) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_SpawnRead)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kPipeBytes = 256u << 20;

// 256 MiB written to cat's input by the background task while the output is read.
void BM_CatThroughput(benchmark::State& state) {
  vex::rt::LocalSet set;
  auto input = vex::Bytes::from_string(std::string(kPipeBytes, 'v'));
  for (auto _ : state) {
    auto n = set.block_on([&]() -> asio::awaitable<std::size_t> {
      auto child = ChildProcess::run("cat", {}, {}, 300);
      if (!child) co_return 0;
      auto reader = std::move(*child).bytes_read(input);
      std::array<std::byte, 1 << 16> buf;
      std::size_t total = 0;
      for (;;) {
        auto r = co_await reader.read_some(buf);
        if (!r || *r == 0) break;
        total += *r;
      }
      co_return total;
    }());
    if (n != kPipeBytes) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPipeBytes));
}
BENCHMARK(BM_CatThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through a plain shell pipe: the physical limit here.
void BM_RawPipe(benchmark::State& state) {
  for (auto _ : state) {
    int rc = std::system("dd if=/dev/zero bs=1M count=256 status=none | cat > /dev/null");
    if (rc != 0) state.SkipWithError("pipe failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPipeBytes));
}
BENCHMARK(BM_RawPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
