// Variant generation of a 2048x1536 JPEG with the file store and the in-memory repository,
// against the same tool command lines run by hand. Run by hand:
//   build-*/bench/generate/vex_generate_bench
//   BM_FirstVariant        one new variant per iteration: magick, then the output's discovery
//                          (ffprobe, exiftool), the save and the relations
//   BM_FirstVariantByHand  the same magick, ffprobe and exiftool command lines from one shell
//   BM_Distinct/64         64 new variants at once, bounded by the processing semaphore
//   BM_DistinctByHand/64   the same 64 command sequences through xargs -P <permits>
//   BM_Shared/200          200 callers of one new variant: one generation; the counters show
//                          the magick starts and how long after the generator the last
//                          waiter was done
// Targets: BM_FirstVariant within 1.1x of BM_FirstVariantByHand plus 10 ms; BM_Distinct at
// least 0.85x the throughput of BM_DistinctByHand; BM_Shared with one magick start and the
// waiters done within 2 ms of the generator.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discover/details.h"
#include "discover/ffmpeg.h"
#include "generate/generate.h"
#include "metrics/metrics.h"
#include "store/file_store/file_store.h"
#include "support/media/media_fixtures.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"
#include "sync/sync.h"
#include "tmp_file/tmp_file.h"

namespace {

namespace asio = boost::asio;
using namespace vex;
using test_media::quote;
using test_media::shell;
using Clock = std::chrono::steady_clock;

class Starts final : public metrics::Recorder {
 public:
  void increment_counter(std::string_view name, const metrics::Labels& labels, std::uint64_t n) override {
    if (name != "vexilo.process.start") return;
    for (const auto& l : labels)
      if (l.key == "command" && l.value == "magick") magick += n;
  }
  void set_gauge(std::string_view, const metrics::Labels&, double) override {}
  void increment_gauge(std::string_view, const metrics::Labels&, double) override {}
  void record_histogram(std::string_view, const metrics::Labels&, double) override {}
  std::atomic<std::uint64_t> magick{0};
};

struct Env {
  test_media::TempFolder dir{"vexilo-generate-bench"};
  std::filesystem::path jpeg = dir.path() / "original.jpg";
  rt::LocalSet set;
  std::shared_ptr<TmpDir> tmp_dir;
  std::shared_ptr<testing::MemRepo> repo = testing::MemRepo::make();
  std::optional<store::FileStore> store;
  std::shared_ptr<config::ConfigFile> config = std::make_shared<config::ConfigFile>();
  concurrent_processor::ProcessMap map = concurrent_processor::ProcessMap::make();
  std::optional<Hash> hash;
  std::optional<Details> details;
  int next_size = 100;

  Env() {
    std::string path = VEXILO_MAGICK_DIR;
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    ::setenv("PATH", path.c_str(), 1);
    auto made = shell("convert-im6.q16 -size 2048x1536 plasma:fractal -quality 90 jpg:" +
                      quote(jpeg.string()) + " 2>&1");
    if (made.status != 0) throw std::runtime_error("making the JPEG failed: " + made.out);
    Bytes bytes = Bytes::from_string(test_media::read_file(jpeg));
    set.block_on([&]() -> asio::awaitable<void> {
      auto dir = co_await TmpDir::init();
      if (!dir) throw std::runtime_error(dir.error().message());
      tmp_dir = std::move(*dir);
      auto built = co_await store::FileStore::build(this->dir.path() / "store", repo);
      if (!built) throw std::runtime_error("store");
      store.emplace(std::move(*built));
      auto found = co_await discover::details_from_bytes(tmp_dir, 60, bytes);
      if (!found) throw std::runtime_error(found.error().log_form());
      details = *found;
      auto id = co_await store->save_bytes(bytes, found->media_type());
      if (!id) throw std::runtime_error("save");
      Hash::Digest d{};
      d.fill(7);
      hash.emplace(d, bytes.size(), found->internal_format());
      (void)co_await repo->create_hash(*hash, *id);
      (void)co_await repo->relate_details(*id, *found);
    }());
  }

  generate::ProcessFuture variant(int size) {
    const std::string n = std::to_string(size);
    return generate::generate(tmp_dir, repo, *store, map, TargetFormat::Png, "thumbnail/" + n + "/png",
                              {"-sample", n + "x" + n + ">"}, *details, config, *hash);
  }

  // The service's command lines for one new variant, from a shell.
  std::string by_hand(int size) const {
    const std::string n = std::to_string(size);
    const std::string out = quote((dir.path() / ("hand-" + n + ".png")).string());
    return "MAGICK_TEMPORARY_PATH=/tmp magick convert JPEG:" + quote(jpeg.string()) + " -sample '" +
           n + "x" + n + ">' PNG:- > " + out +
           " && ffprobe -v quiet -count_frames -show_entries "
           "stream=width,height,nb_read_frames,codec_name,pix_fmt:stream_tags=alpha_mode:"
           "format=format_name:format_tags=major_brand -of default=noprint_wrappers=1:nokey=1 "
           "-print_format json -format_whitelist " +
           std::string(discover::ffmpeg::kFormatWhitelist) + " " + out +
           " >/dev/null && exiftool -n -Orientation - < " + out + " >/dev/null && rm " + out;
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_FirstVariant(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto r = e.set.block_on(e.variant(e.next_size++));
    if (!r) state.SkipWithError(r.error().log_form().c_str());
  }
}
BENCHMARK(BM_FirstVariant)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_FirstVariantByHand(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    if (shell(e.by_hand(e.next_size++)).status != 0) state.SkipWithError("a command failed");
  }
}
BENCHMARK(BM_FirstVariantByHand)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_Distinct(benchmark::State& state) {
  Env& e = env();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    e.set.block_on([&]() -> asio::awaitable<void> {
      std::vector<sync::JoinHandle<Result<generate::ProcessResult, Error>>> calls;
      for (int i = 0; i < n; ++i) calls.push_back(sync::spawn("process-worker", e.variant(e.next_size++)));
      for (auto& c : calls) {
        auto r = co_await c.join();
        if (!r || !r->has_value()) throw std::runtime_error("a generation failed");
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Distinct)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DistinctByHand(benchmark::State& state) {
  Env& e = env();
  const int n = static_cast<int>(state.range(0));
  const std::size_t permits = generate::process_semaphore().available_permits();
  const auto list = e.dir.path() / "commands.txt";
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(list);
      for (int i = 0; i < n; ++i) out << e.by_hand(e.next_size++) << '\0';
    }
    state.ResumeTiming();
    auto r = shell("xargs -0 -P " + std::to_string(permits) + " -n 1 sh -c < " + quote(list.string()));
    if (r.status != 0) state.SkipWithError("a command failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DistinctByHand)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Shared(benchmark::State& state) {
  Env& e = env();
  const int n = static_cast<int>(state.range(0));
  auto starts = std::make_shared<Starts>();
  metrics::set_recorder(starts);
  double lag_ms = 0;
  for (auto _ : state) {
    const int size = e.next_size++;
    starts->magick = 0;
    std::vector<Clock::time_point> done(n);
    e.set.block_on([&]() -> asio::awaitable<void> {
      std::vector<sync::JoinHandle<bool>> calls;
      for (int i = 0; i < n; ++i) {
        auto one = [](generate::ProcessFuture op, Clock::time_point* at) -> asio::awaitable<bool> {
          auto r = co_await std::move(op);
          *at = Clock::now();
          co_return r.has_value();
        };
        calls.push_back(sync::spawn("process-worker", one(e.variant(size), &done[i])));
      }
      for (auto& c : calls) {
        auto r = co_await c.join();
        if (!r || !*r) throw std::runtime_error("a caller failed");
      }
    }());
    if (std::getenv("VEX_BENCH_LAGS")) {
      std::vector<double> d;
      for (auto& t : done) d.push_back(std::chrono::duration<double, std::milli>(t - done.front()).count());
      std::sort(d.begin(), d.end());
      std::fprintf(stderr, "lags ms: min %.3f p10 %.3f p50 %.3f p90 %.3f max %.3f\n", d[1], d[n / 10], d[n / 2], d[n * 9 / 10], d.back());
    }
    lag_ms = std::max(lag_ms, std::chrono::duration<double, std::milli>(
                                     *std::max_element(done.begin(), done.end()) - done.front()).count());
  }
  metrics::set_recorder(nullptr);
  // Discovery of the output runs magick too (its ping); the conversion is the other one.
  state.counters["magick_starts"] = static_cast<double>(starts->magick.load());
  state.counters["waiter_lag_ms"] = lag_ms;
}
BENCHMARK(BM_Shared)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
