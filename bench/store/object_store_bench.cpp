// The object store against awscli (Debian's, `aws s3 cp`) on the same s3rver in the same run
// (VEXILO_S3_ENDPOINT; start one with scripts/s3-server.sh). s3rver, one Node process that
// hashes and writes every byte, is the bottleneck, so the ratios are what count.
//   Presign          one SigV4 presigned PUT URL with two signed headers
//   Put256 / AwsPut256      save_bytes of 256 MiB (one PUT)  vs  aws s3 cp of a 256 MiB file
//   Get256 / AwsGet256      to_stream of it, whole            vs  aws s3 cp to /dev/null
//   Save1G / AwsSave1G      save_async_read of 1 GiB (multipart, 8 MiB parts, at most four in
//                           flight)  vs  aws s3 cp of a 1 GiB file (multipart, 8 MiB parts)
// Save1G reports the process's peak resident set ("peak_rss_mib"); run it alone
// (--benchmark_filter=Save1G) for a figure that no other benchmark has raised.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/uuid.h"
#include "store/object_store/object_store.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using vex::store::ObjectStore;

constexpr std::uint64_t k256 = 256ull << 20;
constexpr std::uint64_t k1G = 1ull << 30;

std::string endpoint() {
  const char* e = std::getenv("VEXILO_S3_ENDPOINT");
  return e ? e : "";
}

// Hands out `left` bytes of a fixed pattern.
struct PatternReader {
  std::uint64_t left;
  awaitable<vex::Result<std::size_t, vex::IoError>> read_some(std::span<std::byte> buf) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    std::memset(buf.data(), 'v', n);
    left -= n;
    co_return n;
  }
};

std::string aws(const std::string& args) {
  return "AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 "
         "AWS_EC2_METADATA_DISABLED=true /usr/bin/aws --endpoint-url " +
         endpoint() + " " + args;
}

struct Fixture {
  vex::rt::LocalSet set;
  std::optional<ObjectStore> store;
  fs::path dir = fs::temp_directory_path() / ("vex-os-bench-" + vex::Uuid::new_v4().to_string());
  vex::store::Identifier sample;

  Fixture() {
    if (endpoint().empty()) return;
    fs::create_directories(dir);
    auto setup = set.block_on(ObjectStore::build(*vex::config::Url::parse(endpoint()), "vexilo",
                                                 vex::store::s3::UrlStyle::Path, "us-east-1", "S3RVER", "S3RVER",
                                                 std::nullopt, 15, 300, std::nullopt, vex::testing::MemRepo::make()));
    store.emplace(std::move(setup).value().attach_client(*vex::http_client::build_client()));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static vex::MediaType type() { return vex::MediaType::from_static("video/mp4"); }
  fs::path file(std::uint64_t size) {
    fs::path p = dir / ("file-" + std::to_string(size));
    if (!fs::exists(p)) {
      std::ofstream out(p, std::ios::binary);
      std::string block(1 << 20, 'v');
      for (std::uint64_t i = 0; i < size / block.size(); ++i) out << block;
    }
    return p;
  }
};

Fixture& fixture(benchmark::State& state) {
  static Fixture* f = new Fixture();
  if (!f->store) state.SkipWithError("VEXILO_S3_ENDPOINT is not set (scripts/s3-server.sh start <dir>)");
  return *f;
}

void BM_Presign(benchmark::State& state) {
  auto url = vex::config::Url::parse("http://127.0.0.1:4568");
  auto bucket = vex::store::s3::Bucket::make(*url, vex::store::s3::UrlStyle::Path, "vexilo", "us-east-1").value();
  vex::store::s3::Credentials credentials("S3RVER", "S3RVER", std::nullopt);
  auto action = vex::store::s3::object_action(bucket, vex::store::s3::Operation::PutObject,
                                              "001/042/0f8fad5b-d9cb-469f-a165-70867728950e")
                    .value();
  action.put_header("content-type", "image/png");
  action.put_header("content-length", "12345");
  for (auto _ : state) {
    auto signed_url = vex::store::s3::presign(action, bucket, credentials, std::chrono::system_clock::now(), 15);
    benchmark::DoNotOptimize(signed_url);
  }
}
BENCHMARK(BM_Presign);

void BM_Put256(benchmark::State& state) {
  auto& f = fixture(state);
  if (!f.store) return;
  vex::Bytes body = vex::Bytes::from_string(std::string(k256, 'v'));
  for (auto _ : state) {
    auto id = f.set.block_on(f.store->save_bytes(body, Fixture::type()));
    if (!id.has_value()) {
      state.SkipWithError("save failed");
      break;
    }
    f.sample = id.value();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k256));
}
BENCHMARK(BM_Put256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AwsPut256(benchmark::State& state) {
  auto& f = fixture(state);
  if (!f.store) return;
  // One request, as the store's: no multipart below the file's size.
  std::string cmd = aws("configure set default.s3.multipart_threshold 1GB >/dev/null 2>&1; ") +
                    aws("s3 cp --only-show-errors " + f.file(k256).string() + " s3://vexilo/bench/aws-256");
  std::string setup = "HOME=" + f.dir.string() + " ";
  for (auto _ : state) {
    if (std::system((setup + "sh -c '" + cmd + "'").c_str()) != 0) state.SkipWithError("aws failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k256));
}
BENCHMARK(BM_AwsPut256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Get256(benchmark::State& state) {
  auto& f = fixture(state);
  if (!f.store || f.sample.empty()) return state.SkipWithError("run Put256 first");
  for (auto _ : state) {
    auto total = f.set.block_on([](const ObjectStore& store, vex::store::Identifier id) -> awaitable<std::uint64_t> {
      auto s = co_await store.to_stream(std::move(id), std::nullopt, std::nullopt);
      std::uint64_t n = 0;
      if (!s.has_value()) co_return n;
      while (auto item = co_await s.value()->next()) {
        if (!item->has_value()) co_return 0;
        n += item->value().size();
      }
      co_return n;
    }(*f.store, f.sample));
    if (total != k256) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k256));
}
BENCHMARK(BM_Get256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AwsGet256(benchmark::State& state) {
  auto& f = fixture(state);
  if (!f.store || f.sample.empty()) return state.SkipWithError("run Put256 first");
  std::string cmd = aws("s3 cp --only-show-errors s3://vexilo/" + f.sample + " - > /dev/null");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("aws failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k256));
}
BENCHMARK(BM_AwsGet256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Save1G(benchmark::State& state) {
  auto& f = fixture(state);
  if (!f.store) return;
  for (auto _ : state) {
    auto id = f.set.block_on(f.store->save_async_read(PatternReader{k1G}, Fixture::type()));
    if (!id.has_value()) {
      state.SkipWithError("save failed");
      break;
    }
    state.PauseTiming();
    (void)f.set.block_on(f.store->remove(id.value()));
    state.ResumeTiming();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k1G));
}
BENCHMARK(BM_Save1G)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AwsSave1G(benchmark::State& state) {
  auto& f = fixture(state);
  if (!f.store) return;
  // awscli's defaults: 8 MB threshold and parts, ten requests at once.
  std::string cmd = aws("s3 cp --only-show-errors " + f.file(k1G).string() + " s3://vexilo/bench/aws-1g");
  std::string home = "HOME=" + f.dir.string() + "/fresh-home ";
  for (auto _ : state) {
    if (std::system((home + cmd).c_str()) != 0) state.SkipWithError("aws failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k1G));
}
BENCHMARK(BM_AwsSave1G)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
