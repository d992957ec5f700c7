// Codec throughput: hash storage text, slug and hex against OpenSSL's base64 block encoder,
// and the strict JSON reading of a details record.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "core/base64.h"
#include "core/details.h"
#include "core/hash.h"
#include "core/hex.h"

namespace {

// Builds the one fixed hash that the hash benchmarks here share, so their timings are for the same
// input. Each digest byte is i * 73 + 11 cut to 8 bits: i = 3 gives 230, and i = 4 gives 303,
// stored as 47.
vex::Hash sample_hash() {
  vex::Hash::Digest d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 73 + 11);
  return vex::Hash(d, 123456789, vex::ImageFormat(vex::ImageFormat::Png));
}

void BM_HashToBase64(benchmark::State& state) {
  vex::Hash h = sample_hash();
  for (auto _ : state) benchmark::DoNotOptimize(h.to_base64());
}
BENCHMARK(BM_HashToBase64);

// The buffer has 53 characters because EVP_EncodeBlock ends its output with a NUL: 39 bytes are 13
// groups of 3, so 13 * 4 = 52 characters plus the terminator.
void BM_OpenSslEncodeBlock39(benchmark::State& state) {
  auto bytes = sample_hash().to_bytes();
  for (auto _ : state) {
    // The string is made inside the loop so that allocation is part of the timing.
    std::string out(53, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    // Drops the NUL, leaving just the text.
    out.resize(52);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenSslEncodeBlock39);

void BM_HashFromBase64(benchmark::State& state) {
  std::string text = sample_hash().to_base64();
  for (auto _ : state) benchmark::DoNotOptimize(vex::Hash::from_base64(text));
}
BENCHMARK(BM_HashFromBase64);

void BM_HashFromSlug(benchmark::State& state) {
  std::string text = sample_hash().to_slug();
  for (auto _ : state) benchmark::DoNotOptimize(vex::Hash::from_slug(text));
}
BENCHMARK(BM_HashFromSlug);

void BM_HashToHex(benchmark::State& state) {
  vex::Hash h = sample_hash();
  for (auto _ : state) benchmark::DoNotOptimize(h.to_hex());
}
BENCHMARK(BM_HashToHex);

void BM_Base64Encode64KiB(benchmark::State& state) {
  std::vector<std::uint8_t> b(64 * 1024, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(vex::base64::encode(b));
  // The rate counts raw input bytes, while the decode benchmark below counts base64 characters,
  // about 4/3 as many for the same data, so the two rates are not directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Base64Encode64KiB);

void BM_Base64Decode64KiB(benchmark::State& state) {
  std::string text = vex::base64::encode(std::vector<std::uint8_t>(64 * 1024, 0x5a));
  for (auto _ : state) benchmark::DoNotOptimize(vex::base64::decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode64KiB);

void BM_DetailsFromJsonText(benchmark::State& state) {
  const char* text =
      R"({"width":1920,"height":1080,"frames":null,"content_type":"image/png","created_at":"2024-05-01T12:00:00.123Z","format":{"Image":"png"}})";
  for (auto _ : state) benchmark::DoNotOptimize(vex::DetailsInner::from_json_text(text));
}
BENCHMARK(BM_DetailsFromJsonText);

}  // namespace

BENCHMARK_MAIN();
