// The ingest of a 12-megapixel JPEG and of a 20 MB H.264 video (in-memory repository, real
// file store, real media tools), against the same tool command lines run one after another
// from a shell: the service's own cost is the difference.
//
// Tools per upload: a JPEG is probed (ffprobe, exiftool orientation), stripped (exiftool),
// stored, and probed again; a video is probed, remuxed by ffmpeg, stored and probed again.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "http_client/client.h"
#include "ingest/ingest.h"
#include "store/file_store/file_store.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace vex;

// Compares the service's ingest, discovery and validation of generated media with the bare tool
// commands, which this helper runs through a shell, returning their standard output. Env is built
// on first use: it generates the two input files, then sets up the temporary directory, file store
// and client that the service calls need. The service benchmarks drive coroutines to completion
// with Env's LocalSet, feeding them file contents read into memory before the timed loop. The tool
// benchmarks work on the same files by path.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit status becomes an exception, so a failing tool stops the benchmark run instead
  // of being timed as a fast success.
  if (::pclose(p) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

struct Env {
  // The members below are initialized in order and build on this path; the process id keeps
  // parallel runs apart.
  fs::path dir = fs::temp_directory_path() / ("vexilo-ingest-bench-" + std::to_string(::getpid()));
  fs::path jpeg = dir / "big.jpg";
  fs::path video = dir / "big.mp4";
  rt::LocalSet set;
  std::shared_ptr<TmpDir> tmp;
  std::shared_ptr<testing::MemRepo> repo = testing::MemRepo::make();
  std::optional<store::FileStore> store;
  std::optional<http_client::Client> client;
  std::shared_ptr<const config::ConfigFile> config = std::make_shared<const config::ConfigFile>();

  Env() {
    fs::create_directories(dir);
    // Put in front of the existing PATH, so programs in this directory win over others of the same
    // name, for the service and the shell commands alike.
    std::string magick_dir = VEXILO_MAGICK_DIR;
    ::setenv("PATH", (magick_dir + ":" + std::getenv("PATH")).c_str(), 1);
    // 4000 x 3000 pixels make the 12 megapixels.
    sh("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 3 -y " + jpeg.string());
    // 8 seconds at 20 Mbit/s are 160 Mbit, which gives the 20 MB.
    sh("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 8 -c:v libx264 -b:v 20M "
       "-maxrate 20M -bufsize 40M -pix_fmt yuv420p -f mp4 -y " + video.string());
    tmp = set.block_on([]() -> boost::asio::awaitable<std::shared_ptr<TmpDir>> {
      co_return std::move(co_await TmpDir::init()).value();
    }());
    // Needs the directory and the repository to exist; the same repository is later passed to each
    // ingest call.
    store.emplace(set.block_on(store::FileStore::build(dir / "files", repo)).value());
    client.emplace(http_client::build_client().value());
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static Env& get() {
    static Env env;
    return env;
  }
  std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Presents a buffer as a body stream: the first next() yields all the bytes, and each later one
// reports the end. It can be read only once, so run_ingest makes a new one per iteration.
struct OneChunk final : rivlet::Stream<Result<Bytes, Error>> {
  explicit OneChunk(Bytes b) : bytes(std::move(b)) {}
  boost::asio::awaitable<std::optional<Result<Bytes, Error>>> next() override {
    if (done) co_return std::nullopt;
    done = true;
    co_return Result<Bytes, Error>(bytes);
  }
  Bytes bytes;
  bool done = false;
};

void run_ingest(benchmark::State& state, const fs::path& file) {
  Env& env = Env::get();
  Bytes bytes = Bytes::from_string(env.bytes(file));
  for (auto _ : state) {
    auto s = env.set.block_on(ingest::ingest(env.tmp, env.repo, *env.store, *env.client,
                                             std::make_unique<OneChunk>(bytes), std::nullopt, env.config));
    if (!s.has_value()) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    std::move(s).value().disarm();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Counting frames makes ffprobe go through the whole stream, so its cost grows with the length of
// the video. The trailing space lets callers append the file name directly.
const std::string kProbe =
    "ffprobe -v quiet -count_frames -show_entries "
    "stream=width,height,nb_read_frames,codec_name,pix_fmt:stream_tags=alpha_mode:format=format_name:"
    "format_tags=major_brand -print_format json ";

void BM_IngestJpeg12MP(benchmark::State& state) { run_ingest(state, Env::get().jpeg); }
BENCHMARK(BM_IngestJpeg12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolsJpeg12MP(benchmark::State& state) {
  Env& env = Env::get();
  std::string f = env.jpeg.string(), out = (env.dir / "stripped.jpg").string();
  for (auto _ : state) {
    // The steps run strictly in sequence, since the last two read the file that the stripping step
    // writes. Output of the probes goes to /dev/null, so sh returns an empty string.
    sh(kProbe + f + " >/dev/null");
    sh("exiftool -n -Orientation - < " + f + " >/dev/null");
    sh("exiftool -all= - -out - < " + f + " > " + out);
    sh(kProbe + out + " >/dev/null");
    sh("exiftool -n -Orientation - < " + out + " >/dev/null");
  }
}
BENCHMARK(BM_ToolsJpeg12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestH264_20MB(benchmark::State& state) { run_ingest(state, Env::get().video); }
BENCHMARK(BM_IngestH264_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolsH264_20MB(benchmark::State& state) {
  Env& env = Env::get();
  std::string f = env.video.string(), out = (env.dir / "remuxed.mp4").string();
  for (auto _ : state) {
    sh(kProbe + f + " >/dev/null");
    // Copies the video stream without encoding it again and drops audio; -y lets each iteration
    // overwrite the previous output.
    sh("ffmpeg -nostdin -hide_banner -v warning -f mp4 -i " + f + " -c:v copy -an -f mp4 -y " + out);
    sh(kProbe + out + " >/dev/null");
  }
}
BENCHMARK(BM_ToolsH264_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Discovery alone on the video (one ffprobe run through the service), against kProbe by hand.
void BM_DetailsH264_20MB(benchmark::State& state) {
  Env& env = Env::get();
  Bytes bytes = Bytes::from_string(env.bytes(env.video));
  for (auto _ : state) {
    // The input is in memory already, so reading the file is not part of the time.
    auto d = env.set.block_on(discover::details_from_bytes(env.tmp, 60, bytes));
    if (!d.has_value()) {
      state.SkipWithError(d.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_DetailsH264_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Validation alone on the video (probe and remux through the service, output read to its end).
void BM_ValidateH264_20MB(benchmark::State& state) {
  Env& env = Env::get();
  Bytes bytes = Bytes::from_string(env.bytes(env.video));
  const config::Media& m = env.config->media;
  for (auto _ : state) {
    auto body = [&]() -> boost::asio::awaitable<bool> {
      auto v = co_await validate::validate_bytes(env.tmp, bytes, validate::Validations{m.image, m.animation, m.video}, 60);
      if (!v.has_value()) co_return false;
      // The output is a stream, so it is read to the end to include the work of producing it; a
      // failure while reading fails the iteration too.
      auto all = co_await v.value().read.read_to_end();
      co_return all.has_value();
    };
    if (!env.set.block_on(body())) {
      state.SkipWithError("validation failed");
      break;
    }
  }
}
BENCHMARK(BM_ValidateH264_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeH264_20MB(benchmark::State& state) {
  Env& env = Env::get();
  // The baseline for the discovery benchmark: one shell and one ffprobe run on the same video.
  for (auto _ : state) sh(kProbe + env.video.string() + " >/dev/null");
}
BENCHMARK(BM_ProbeH264_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
