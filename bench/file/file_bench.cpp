// File::read_to_stream consumed to its end, against a plain read() loop with 8 KiB blocks
// (what `dd bs=8k` does), over one file in the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "file/file.h"
#include "sync/runtime.h"
#include "tmp_file/tmp_file.h"

namespace {

// 256 MiB, a whole multiple of both the 1 MiB block that fills the file and the 8 KiB block that
// reads it.
constexpr std::size_t kSize = 256u << 20;

struct Fixture {
  // Member order matters: dir is made by running a coroutine on set, and file comes from dir.
  vex::rt::LocalSet set;
  std::shared_ptr<vex::TmpDir> dir = std::move(*set.block_on(vex::TmpDir::init()));
  vex::TmpFile file = dir->tmp_file(".bin");
  Fixture() {
    int fd = ::open(file.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(1 << 20, 'v');
    // 256 writes of 1 MiB each.
    for (std::size_t i = 0; i < kSize / block.size(); ++i) (void)!::write(fd, block.data(), block.size());
    ::close(fd);
  }
};

// Built on the first call. Both benchmarks call it before their loop, so filling the file is not
// timed.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_FileReadToStream(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The path is a by-value parameter, so it is kept in the coroutine's own frame and not
    // borrowed from the caller.
    std::size_t total = f.set.block_on([](std::filesystem::path p) -> boost::asio::awaitable<std::size_t> {
      auto file = co_await vex::File::open(p);
      auto s = co_await std::move(*file).read_to_stream(std::nullopt, std::nullopt);
      std::size_t n = 0;
      while (auto item = co_await (*s)->next()) n += item->value().size();
      co_return n;
    }(f.file.path()));
    // Guards the rate below, which assumes that each iteration read kSize bytes.
    if (total != kSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_FileReadToStream)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadLoop8k(benchmark::State& state) {
  auto& f = fixture();
  std::vector<char> buf(8192);
  for (auto _ : state) {
    // Opening is timed here because the stream benchmark also opens the file in each iteration.
    int fd = ::open(f.file.path().c_str(), O_RDONLY);
    std::size_t n = 0;
    ssize_t r;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0) n += static_cast<std::size_t>(r);
    ::close(fd);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ReadLoop8k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
