// The multipart parser over a 100 MB body of one file part, fed in 64 KiB chunks: the state
// machine alone, the part stream a handler reads, and memcpy of the same bytes as the
// machine's bound (memory bandwidth).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "multipart/parser.h"
#include "sync/runtime.h"

namespace {

using vex::Bytes;
using vex::multipart::Parser;

// Counts the part's content alone: 100u << 20 is 104,857,600 bytes, and the delimiters and part
// headers come on top of it.
constexpr std::size_t kBody = 100u << 20;
constexpr std::size_t kChunk = 64u << 10;
// The bare value, as the parser takes it. chunks() puts a further "--" in front for each
// delimiter, so the leading dashes here belong to the boundary itself.
const std::string kBoundary = "------------------------33e75e2ed1f01dfd";

// The body's chunks, made once: random content (so that CRs appear as in real media).
const std::vector<Bytes>& chunks() {
  static const std::vector<Bytes> out = [] {
    std::string body = "--" + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"a.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    // A fixed seed makes the same bytes in every run, so the number of stray CRs the parser has to
    // look at does not vary between results.
    std::mt19937_64 rng(42);
    std::string content(kBody, '\0');
    for (std::size_t i = 0; i < content.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(content.data() + i, &v, std::min<std::size_t>(8, content.size() - i));
    }
    body += content + "\r\n--" + kBoundary + "--\r\n";
    std::vector<Bytes> parts;
    // substr clamps the last piece. The content alone fills exactly 1600 chunks of 64 KiB, so the
    // framing spills into a short chunk 1601, and no chunk is larger than kChunk.
    for (std::size_t at = 0; at < body.size(); at += kChunk)
      parts.push_back(Bytes::copy_from(std::string_view(body).substr(at, kChunk)));
    return parts;
  }();
  return out;
}

std::size_t total() {
  std::size_t n = 0;
  for (const auto& c : chunks()) n += c.size();
  return n;
}

void BM_ParserFeed(benchmark::State& state) {
  const auto& cs = chunks();
  std::vector<Parser::Event> events;
  for (auto _ : state) {
    Parser p(kBoundary);
    std::size_t data = 0;
    for (const auto& c : cs) {
      // Clearing keeps the vector's capacity, so after the first few chunks the loop times parsing
      // and not the growth of the event list.
      events.clear();
      p.feed(c, events);
      for (const auto& e : events) data += e.data.size();
    }
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total()));
}
BENCHMARK(BM_ParserFeed)->Unit(benchmark::kMillisecond);

// One pass over the cached chunks: `at` only moves forward, so each iteration needs a new
// instance. The chunk is passed on from a const vector and cannot be moved out, which leaves the
// cache whole for the next pass.
struct ChunkBody final : rivlet::Stream<vex::Result<Bytes, vex::http::PayloadError>> {
  std::size_t at = 0;
  boost::asio::awaitable<std::optional<vex::Result<Bytes, vex::http::PayloadError>>> next() override {
    if (at == chunks().size()) co_return std::nullopt;
    co_return vex::Result<Bytes, vex::http::PayloadError>(chunks()[at++]);
  }
};

void BM_PartStream(benchmark::State& state) {
  for (auto _ : state) {
    vex::rt::LocalSet set;
    std::size_t data = set.block_on([]() -> boost::asio::awaitable<std::size_t> {
      vex::multipart::PartStream parts(std::make_unique<ChunkBody>(), kBoundary);
      std::size_t n = 0;
      // Each part is read to its end before the next one is asked for.
      while (auto part = co_await parts.next_part()) {
        auto p = std::move(*part).value();
        while (auto chunk = co_await p->next()) n += chunk->value().size();
      }
      co_return n;
    }());
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total()));
}
BENCHMARK(BM_PartStream)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const auto& cs = chunks();
  std::vector<char> dst(kChunk);
  for (auto _ : state) {
    for (const auto& c : cs) std::memcpy(dst.data(), c.data(), c.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the written buffer as observed; otherwise it could drop copies that
    // the next chunk overwrites.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
