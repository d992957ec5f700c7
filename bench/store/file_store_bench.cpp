// The file store's 1 GiB save and stream against dd with the same 8 KiB block size, on
// the same file system ($VEXILO_BENCH_DIR, else the temporary directory) and through the
// page cache for both.
//   save:   FileStore::save_async_read from an in-memory reader  vs  dd if=/dev/zero bs=8k
//   stream: FileStore::to_stream of the whole file               vs  dd of=/dev/null bs=8k
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/uuid.h"
#include "store/file_store/file_store.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using vex::store::FileStore;

// A whole multiple of kBlock: 1,073,741,824 / 8192 = 131,072 blocks, so dd's block count covers
// exactly the same bytes.
constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::size_t kBlock = 8192;

// Hands out kSize bytes of a fixed pattern, as /dev/zero hands out zeros to dd.
struct PatternReader {
  // Counts down over the reader's life, so each save needs a new reader. At 0 the next read
  // returns 0 bytes, which marks the end.
  std::uint64_t left = kSize;
  awaitable<vex::Result<std::size_t, vex::IoError>> read_some(std::span<std::byte> buf) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    std::memset(buf.data(), 'v', n);
    left -= n;
    co_return n;
  }
};

// Member order matters: the constructor passes set and dir to make(), so both must be declared
// before store. In destruction the store also goes before the set it was built on.
struct Fixture {
  vex::rt::LocalSet set;
  fs::path dir;
  FileStore store;
  vex::store::Identifier sample;

  static fs::path base() {
    const char* env = std::getenv("VEXILO_BENCH_DIR");
    fs::path parent = env ? fs::path(env) : fs::temp_directory_path();
    return parent / ("vex-store-bench-" + vex::Uuid::new_v4().to_string());
  }
  // The sample is saved once here; BM_ToStream and BM_DdRead both read it, so it must not be
  // removed between benchmarks.
  Fixture() : dir(base()), store(make(set, dir)) {
    auto saved = set.block_on(store.save_async_read(PatternReader{}, png()));
    sample = saved.value();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static vex::MediaType png() { return vex::MediaType::from_static("image/png"); }
  // Static because it runs in the initializer list, before the store exists. The store gets the
  // "files" subdirectory, which leaves dir itself free for dd's output.
  static FileStore make(vex::rt::LocalSet& set, const fs::path& dir) {
    auto built = set.block_on(FileStore::build(dir / "files", vex::testing::MemRepo::make()));
    return std::move(built).value();
  }
};

// Built on the first call. Each benchmark calls this before its loop, so saving the sample is not
// part of a measured time.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Runs dd through the shell, so the measured time includes starting both processes.
void run_dd(benchmark::State& state, const std::string& args) {
  std::string cmd = "dd " + args + " bs=" + std::to_string(kBlock) + " count=" +
                    std::to_string(kSize / kBlock) + " status=none";
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("dd failed");
}

void BM_SaveAsyncRead(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto id = f.set.block_on(f.store.save_async_read(PatternReader{}, Fixture::png()));
    if (!id.has_value()) {
      state.SkipWithError("save failed");
      break;
    }
    // Removal is left out of the timing, and it keeps the saved files from adding up by 1 GiB per
    // iteration.
    state.PauseTiming();
    (void)f.set.block_on(f.store.remove(id.value()));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_SaveAsyncRead)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DdWrite(benchmark::State& state) {
  auto& f = fixture();
  fs::path out = f.dir / "dd-out";
  for (auto _ : state) {
    run_dd(state, "if=/dev/zero of=" + out.string());
    // Removing the output lets each iteration create a new file, as a save does, instead of
    // truncating the last one.
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Wall-clock time is needed here: dd works in a child process, whose CPU time would not show up in
// this one's.
BENCHMARK(BM_DdWrite)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ToStream(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The identifier is passed by value because to_stream consumes it; f.sample stays intact for
    // the next iteration.
    auto total = f.set.block_on([](const FileStore& store, vex::store::Identifier id)
                                    -> awaitable<std::uint64_t> {
      auto s = co_await store.to_stream(std::move(id), std::nullopt, std::nullopt);
      std::uint64_t n = 0;
      // A stream that fails to open counts as 0 bytes, which the size check after the call reports
      // as a short read.
      if (!s.has_value()) co_return n;
      while (auto item = co_await s.value()->next()) n += item->value().size();
      co_return n;
    }(f.store, f.sample));
    if (total != kSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ToStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DdRead(benchmark::State& state) {
  auto& f = fixture();
  // Reads the sample's file directly, without the store, using the identifier as a path relative
  // to the store's root.
  fs::path in = f.store.root_dir() / f.sample;
  for (auto _ : state) run_dd(state, "if=" + in.string() + " of=/dev/null");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DdRead)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
