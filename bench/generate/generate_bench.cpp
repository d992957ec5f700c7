// Variant generation of a 2048x1536 JPEG with the file store and the in-memory repository,
// against the same tool command lines run by hand. Run by hand:
//   build-*/bench/generate/vex_generate_bench
//   BM_FirstVariant        one new variant per iteration: magick, then the output's details
//                          (read from its PNG header), the save and the relations
//   BM_FirstVariantByHand  the same magick command line from one shell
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
#include <fmt/format.h>

#include "discover/details.h"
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

// Recorder that counts only process starts whose command label is magick and drops all other
// metrics. BM_Shared installs it around its runs. The count is atomic, so it can be raised and
// read from different threads.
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

// State shared by all benchmarks in this program: one stored original, its details, the
// repository, the store and the map of running generations. Member order matters, since jpeg is
// derived from dir. The optional members and tmp_dir are filled by the constructor and
// dereferenced without a check afterwards.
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
  // Each use takes the next size, so no variant made through env() repeats. One pass over the
  // benchmarks as registered takes 30 + 30 + 192 + 192 + 5 = 449 sizes, 100 to 548. All are below
  // the original's 1536 pixel height, so each one really shrinks the image.
  int next_size = 100;

  Env() {
    // Puts the configured directory first in PATH, so that a bare magick resolves there both for
    // the service and for the shell commands, which inherit this environment. It has to happen
    // before the first process is started.
    std::string path = VEXILO_MAGICK_DIR;
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    ::setenv("PATH", path.c_str(), 1);
    auto made = shell("convert-im6.q16 -size 2048x1536 plasma:fractal -quality 90 jpg:" +
                      quote(jpeg.string()) + " 2>&1");
    if (made.status != 0) throw std::runtime_error("making the JPEG failed: " + made.out);
    Bytes bytes = Bytes::from_string(test_media::read_file(jpeg));
    // The coroutine reaches its captures through the lambda object. That temporary lives until the
    // end of this full expression, and block_on returns only when the coroutine is done, so the
    // references stay valid.
    set.block_on([&]() -> asio::awaitable<void> {
      auto dir = co_await TmpDir::init();
      if (!dir) throw std::runtime_error(dir.error().message());
      tmp_dir = std::move(*dir);
      // The local dir hides the member of the same name, hence this->dir for the store's folder.
      auto built = co_await store::FileStore::build(this->dir.path() / "store", repo);
      if (!built) throw std::runtime_error("store");
      store.emplace(std::move(*built));
      auto found = co_await discover::details_from_bytes(tmp_dir, 60, bytes);
      if (!found) throw std::runtime_error(found.error().log_form());
      details = *found;
      auto id = co_await store->save_bytes(bytes, found->media_type());
      if (!id) throw std::runtime_error("save");
      Hash::Digest d{};
      // The digest is a made-up constant and not computed from the bytes; it only has to identify
      // this original. The Original objects further down use 11, 12 and 13 in the same repository,
      // so the four do not collide.
      d.fill(7);
      hash.emplace(d, bytes.size(), found->internal_format());
      (void)co_await repo->create_hash(*hash, *id);
      (void)co_await repo->relate_details(*id, *found);
    }());
  }

  generate::ProcessFuture variant(int size) {
    // For size 100 the variant is named thumbnail/100/png and the arguments are -sample 100x100>.
    // The > shrinks only images larger than the box and keeps the aspect ratio, so 2048x1536
    // becomes 100x75. The returned operation is then driven by block_on or handed to spawn.
    const std::string n = std::to_string(size);
    return generate::generate(tmp_dir, repo, *store, map, TargetFormat::Png, "thumbnail/" + n + "/png",
                              {"-sample", n + "x" + n + ">"}, *details, config, *hash);
  }

  // The service's command lines for one new variant, from a shell.
  std::string by_hand(int size) const {
    const std::string n = std::to_string(size);
    const std::string out = quote((dir.path() / ("hand-" + n + ".png")).string());
    // The single quotes around the geometry keep the shell from reading its > as a redirection.
    // The output goes to a file, standing in for the save, and is removed at once so that files do
    // not pile up over the iterations.
    return "MAGICK_TEMPORARY_PATH=/tmp magick convert JPEG:" + quote(jpeg.string()) + " -sample '" +
           n + "x" + n + ">' PNG:- > " + out + " && rm " + out;
  }
};

// Built on first use. The benchmarks call it ahead of their timed loop, so making and storing the
// original does not count towards the first result.
Env& env() {
  static Env e;
  return e;
}

void BM_FirstVariant(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    // The size is raised in each iteration; a repeated size would no longer measure a first
    // generation.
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
      // All calls are spawned before the first join, so they compete for the processing permits
      // together. Joining inside this loop would run them one after another.
      for (int i = 0; i < n; ++i) calls.push_back(sync::spawn("process-worker", e.variant(e.next_size++)));
      for (auto& c : calls) {
        auto r = co_await c.join();
        // Two layers can fail: the joined task itself, and the generation result that it carries.
        if (!r || !r->has_value()) throw std::runtime_error("a generation failed");
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Most of the work runs in child processes, whose CPU time is not in this thread's figure, so the
// item rate has to come from wall time. Three iterations of 64 make 192 variants.
BENCHMARK(BM_Distinct)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DistinctByHand(benchmark::State& state) {
  Env& e = env();
  const int n = static_cast<int>(state.range(0));
  // Read before this benchmark starts any work, so that xargs gets the same parallelism as the
  // service has free at this point.
  const std::size_t permits = generate::process_semaphore().available_permits();
  const auto list = e.dir.path() / "commands.txt";
  for (auto _ : state) {
    // Writing the command list is preparation and is kept out of the timing. The inner block
    // closes the stream, which flushes the file before xargs reads it.
    state.PauseTiming();
    {
      std::ofstream out(list);
      // Commands contain spaces and quotes, so they are separated by NUL. With -0 and -n 1, xargs
      // hands each one whole to its own sh -c.
      for (int i = 0; i < n; ++i) out << e.by_hand(e.next_size++) << '\0';
    }
    state.ResumeTiming();
    auto r = shell("xargs -0 -P " + std::to_string(permits) + " -n 1 sh -c < " + quote(list.string()));
    // xargs exits with a nonzero status when one of its commands fails, so a single check covers
    // the whole batch.
    if (r.status != 0) state.SkipWithError("a command failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DistinctByHand)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Starts n callers of the same new variant and measures how the result fans out. Each caller
// stamps its own finishing time, and the first one spawned is taken as the generator against which
// the waiters are measured.
void BM_Shared(benchmark::State& state) {
  Env& e = env();
  const int n = static_cast<int>(state.range(0));
  auto starts = std::make_shared<Starts>();
  metrics::set_recorder(starts);
  double lag_ms = 0;
  for (auto _ : state) {
    // One size for all callers of an iteration, unlike BM_Distinct; sharing a single generation
    // depends on the requests being identical.
    const int size = e.next_size++;
    // Reset in each iteration, so the magick_starts counter reports the last iteration, whereas
    // the lag is the maximum over all of them.
    starts->magick = 0;
    // Sized up front and never grown, because the tasks keep pointers to its elements.
    std::vector<Clock::time_point> done(n);
    e.set.block_on([&]() -> asio::awaitable<void> {
      std::vector<sync::JoinHandle<bool>> calls;
      for (int i = 0; i < n; ++i) {
        // The lambda captures nothing and takes the operation and the pointer as parameters, which
        // are stored in the coroutine frame. The lambda object is gone after each pass of this
        // loop while the task may still be running, so a capture would dangle.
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
      // Lags are relative to the first caller, whose own value is 0. The minimum is read from d[1]
      // to step over that zero when it sorts first. With 200 callers the percentiles are d[20],
      // d[100] and d[180].
      std::fprintf(stderr, "lags ms: min %.3f p10 %.3f p50 %.3f p90 %.3f max %.3f\n", d[1], d[n / 10], d[n / 2], d[n * 9 / 10], d.back());
    }
    // Time from the first caller's finish to the latest finish of all. The first caller is in the
    // range too, so the value cannot be negative.
    lag_ms = std::max(lag_ms, std::chrono::duration<double, std::milli>(
                                     *std::max_element(done.begin(), done.end()) - done.front()).count());
  }
  // Stops the counting before the counter is read, so that later benchmarks do not report to this
  // recorder.
  metrics::set_recorder(nullptr);
  // Discovery of the output runs magick too (its ping); the conversion is the other one.
  state.counters["magick_starts"] = static_cast<double>(starts->magick.load());
  state.counters["waiter_lag_ms"] = lag_ms;
}
BENCHMARK(BM_Shared)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// --- First thumbnails against the best tools here ---------------------------------------
//   BM_FirstThumbnailPeers  first-time thumbnails through generation (magick, the output's
//                           details, the save), each of 10 distinct sizes so every one is a
//                           first generation, against the same file and size by hand:
//                             4000x3000 JPEG, thumbnail=N, WebP: vipsthumbnail -s N and
//                               convert -thumbnail NxN
//                             1 MP PNG, thumbnail=N, WebP: convert -sample NxN>
//                             10-frame GIF, thumbnail=N, GIF: convert -coalesce -sample NxN>
//                           It prints the medians, the ratios and the processes started per
//                           variant, by command, and the JPEG's conversion alone (the front by
//                           hand). Goal: the JPEG at most 1.0x vipsthumbnail.

// Every process start, by command.
class AllStarts final : public metrics::Recorder {
 public:
  void increment_counter(std::string_view name, const metrics::Labels& labels, std::uint64_t n) override {
    if (name != "vexilo.process.start") return;
    // The lock protects the map, since an insertion can restructure it while another thread
    // reports a start.
    std::lock_guard lock(mu);
    for (const auto& l : labels)
      if (l.key == "command") by_command[std::string(l.value)] += n;
  }
  void set_gauge(std::string_view, const metrics::Labels&, double) override {}
  void increment_gauge(std::string_view, const metrics::Labels&, double) override {}
  void record_histogram(std::string_view, const metrics::Labels&, double) override {}
  std::mutex mu;
  std::map<std::string, std::uint64_t> by_command;
};

// Sorts its own copy, so the caller's samples keep their order. An even count averages the two
// middle values: 1, 2, 3, 10 gives 2.5. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One stored original and its generations.
struct Original {
  // Borrowed and not owned; the environment has to outlive this object. Store, repository and
  // generation map are shared with it.
  Env& e;
  std::optional<Hash> hash;
  std::optional<Details> details;

  // Stores the file and registers it under a digest filled with seed. Each original in the same
  // environment needs its own seed, and none may be 7, which Env uses for its own image.
  Original(Env& env, const std::filesystem::path& file, std::uint8_t seed) : e(env) {
    Bytes bytes = Bytes::from_string(test_media::read_file(file));
    e.set.block_on([&]() -> asio::awaitable<void> {
      auto found = co_await discover::details_from_bytes(e.tmp_dir, 60, bytes);
      if (!found) throw std::runtime_error(found.error().log_form());
      details = *found;
      auto id = co_await e.store->save_bytes(bytes, found->media_type());
      if (!id) throw std::runtime_error("save");
      Hash::Digest d{};
      d.fill(seed);
      hash.emplace(d, bytes.size(), found->internal_format());
      (void)co_await e.repo->create_hash(*hash, *id);
      (void)co_await e.repo->relate_details(*id, *found);
    }());
  }

  // Milliseconds of one first-time thumbnail of `size` in `format`.
  double thumbnail(int size, TargetFormat format) {
    const std::string n = std::to_string(size);
    // The clock starts before the operation is built and stops after block_on returns, so the
    // figure covers the whole generation. A caller must not repeat a size in the same format, or
    // the run is no longer a first generation.
    const auto start = Clock::now();
    auto r = e.set.block_on(generate::generate(e.tmp_dir, e.repo, *e.store, e.map, format,
                                               "thumbnail/" + n + "/" + std::string(format.name()),
                                               {"-sample", n + "x" + n + ">"}, *details, e.config, *hash));
    if (!r) throw std::runtime_error(r.error().log_form());
    return ms_since(start);
  }
};

// Times one shell command, including the start of the shell. Error output is merged into the
// captured text, so that a failure can be thrown together with its message.
double by_hand_ms(const std::string& command) {
  const auto start = Clock::now();
  auto r = shell(command + " 2>&1");
  if (r.status != 0) throw std::runtime_error(command + ": " + r.out);
  return ms_since(start);
}

void BM_FirstThumbnailPeers(benchmark::State& state) {
  Env& e = env();
  const auto& dir = e.dir.path();
  // Three inputs: 12 MP, 1155 * 866 = 1,000,230 pixels, and one frame duplicated 9 times for 10 in
  // total. All are larger than the biggest size requested below, 259, so each thumbnail is a real
  // reduction.
  const auto big = dir / "big.jpg", png = dir / "1mp.png", gif = dir / "10.gif";
  auto made = shell("convert-im6.q16 -size 4000x3000 plasma:fractal -quality 90 jpg:" + quote(big.string()) +
                    " && convert-im6.q16 -size 1155x866 plasma:fractal png:" + quote(png.string()) +
                    " && convert-im6.q16 -size 480x360 plasma:fractal -duplicate 9 -delay 10 gif:" +
                    quote(gif.string()) + " 2>&1");
  if (made.status != 0) {
    state.SkipWithError(made.out.c_str());
    return;
  }
  Original jpeg(e, big, 11), still(e, png, 12), anim(e, gif, 13);
  auto starts = std::make_shared<AllStarts>();
  // Samples of one table row. peer2 is filled only for the JPEG, and its being empty selects the
  // shorter output line at the end.
  struct Row {
    const char* name;
    std::vector<double> service, peer, peer2;
  };
  Row rows[3] = {{"4000x3000 JPEG -> WebP", {}, {}, {}},
                 {"1 MP PNG -> WebP", {}, {}, {}},
                 {"10-frame GIF -> GIF", {}, {}, {}}};
  std::map<std::string, std::uint64_t> per_row[3];
  // The service's conversion of the JPEG alone (the front by hand), without the output's
  // details and the save: what bounds the service against vipsthumbnail.
  std::vector<double> front_alone;
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k) {
      // Sizes 250 to 259. Env's own counter can pass through the same numbers, but for a different
      // hash, so these variants are still new.
      const int size = 250 + k;
      const std::string n = std::to_string(size);
      // The file has no extension, so the WEBP: or GIF: prefix in each command decides the format.
      // It is overwritten by every command that uses it.
      const std::string out = quote((dir / "peer").string());
      Original* of[3] = {&jpeg, &still, &anim};
      const TargetFormat fmt[3] = {TargetFormat::Webp, TargetFormat::Webp, TargetFormat::Gif};
      for (int r = 0; r < 3; ++r) {
        // Cleared before the recorder is installed and read after it is removed, so the counts
        // belong to exactly this one thumbnail, and the map is touched here without its lock only
        // while nothing reports to it.
        starts->by_command.clear();
        metrics::set_recorder(starts);
        rows[r].service.push_back(of[r]->thumbnail(size, fmt[r]));
        metrics::set_recorder(nullptr);
        for (auto& [c, count] : starts->by_command) per_row[r][c] += count;
      }
      // vipsthumbnail chooses the output format from the file suffix, hence the separate .webp
      // name.
      rows[0].peer.push_back(by_hand_ms("vipsthumbnail " + quote(big.string()) + " -s " + n + " -o " +
                                        quote((dir / "vips.webp").string())));
      rows[0].peer2.push_back(by_hand_ms("convert-im6.q16 " + quote(big.string()) + " -thumbnail " + n + "x" +
                                         n + " WEBP:" + out));
      front_alone.push_back(by_hand_ms("MAGICK_TEMPORARY_PATH=/tmp magick convert JPEG:" + quote(big.string()) +
                                       " -sample '" + n + "x" + n + ">' WEBP:" + out));
      rows[1].peer.push_back(by_hand_ms("convert-im6.q16 PNG:" + quote(png.string()) + " -sample '" + n + "x" +
                                        n + ">' WEBP:" + out));
      // Frames of a GIF may hold only the changed area; -coalesce rebuilds full frames first, so
      // that all of them are sampled to the same geometry.
      rows[2].peer.push_back(by_hand_ms("convert-im6.q16 GIF:" + quote(gif.string()) + " -coalesce -sample '" +
                                        n + "x" + n + ">' GIF:" + out));
    }
  }
  std::printf("\n%-24s %12s %12s %8s %14s %8s  processes per variant\n", "first thumbnail", "service ms",
              "peer ms", "ratio", "peer 2 ms", "ratio");
  const char* peers[3] = {"vipsthumbnail", "convert", "convert"};
  for (int r = 0; r < 3; ++r) {
    // Ratios are service over peer, so below 1 the service is faster: 30 ms against 40 ms prints
    // 0.75x. Medians keep one slow run out of the ten from moving the figure much.
    const double s = median(rows[r].service), p = median(rows[r].peer);
    std::string procs;
    for (auto& [c, count] : per_row[r])
      procs += fmt::format("{}{} {:.1f}", procs.empty() ? "" : ", ", c,
                           static_cast<double>(count) / static_cast<double>(rows[r].service.size()));
    if (rows[r].peer2.empty()) {
      std::printf("%-24s %12.1f %12.1f %7.2fx %14s %8s  %s (peer %s)\n", rows[r].name, s, p, s / p, "-", "-",
                  procs.c_str(), peers[r]);
    } else {
      const double p2 = median(rows[r].peer2);
      std::printf("%-24s %12.1f %12.1f %7.2fx %14.1f %7.2fx  %s (peers vipsthumbnail, convert -thumbnail)\n",
                  rows[r].name, s, p, s / p, p2, s / p2, procs.c_str());
    }
  }
  const double alone = median(front_alone);
  std::printf("%-24s %12.1f %12.1f %7.2fx  (the conversion alone, without the output's discovery)\n",
              "  magick front by hand", alone, median(rows[0].peer), alone / median(rows[0].peer));
  std::fflush(stdout);
}
// One iteration already takes ten sizes. A second would ask for the same sizes again, which would
// not be first generations.
BENCHMARK(BM_FirstThumbnailPeers)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
