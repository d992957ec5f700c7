#include "core/crc32.h"

#include <zlib.h>

#include "core/fatal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace glisk {

namespace {

#if defined(__x86_64__)
// The same CRC by carry-less multiplication: 64-byte blocks folded four lanes at a time, then
// to one lane, then reduced to 32 bits (Barrett), on the uncomplemented register. Whole
// 16-byte blocks only, at least 64 bytes; the caller does the rest with zlib.
__attribute__((target("pclmul,sse2"))) inline __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
// x folded forward by the distance of k, onto `next`.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse2"))) std::uint32_t fold_blocks(std::uint32_t reg, const std::uint8_t* p,
                                                                  std::size_t len) {
  const __m128i k2k1 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i k4k3 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  len -= 64;
  for (; len >= 64; p += 64, len -= 64) {
    x1 = fold(x1, k2k1, load(p));
    x2 = fold(x2, k2k1, load(p + 16));
    x3 = fold(x3, k2k1, load(p + 32));
    x4 = fold(x4, k2k1, load(p + 48));
  }
  x1 = fold(x1, k4k3, x2);
  x1 = fold(x1, k4k3, x3);
  x1 = fold(x1, k4k3, x4);
  for (; len >= 16; p += 16, len -= 16) x1 = fold(x1, k4k3, load(p));
  // 128 to 64 bits, appending the 32 zero bits of the division.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(k4k3, x1, 0x01), _mm_srli_si128(x1, 8));
  // 64 to 32 bits.
  __m128i high = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), high);
  // Barrett reduction.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool has_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return yes;
}
#endif

// zlib's CRC of `len` more bytes after the CRC `value`.
std::uint32_t zlib_update(std::uint32_t value, const std::uint8_t* p, std::size_t len) {
  while (len > 0) {
    auto chunk = static_cast<uInt>(len > (1u << 30) ? (1u << 30) : len);
    value = static_cast<std::uint32_t>(::crc32(value, p, chunk));
    p += chunk;
    len -= chunk;
  }
  return value;
}

}  // namespace

Crc32::Crc32() : value_(static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0))) {}

Crc32& Crc32::update(const void* data, std::size_t len) {
  auto* p = static_cast<const std::uint8_t*>(data);
#if defined(__x86_64__)
  if (len >= 64 && has_clmul()) {
    std::size_t blocks = len & ~std::size_t{15};
    value_ = ~fold_blocks(~value_, p, blocks);
    p += blocks;
    len -= blocks;
  }
#endif
  value_ = zlib_update(value_, p, len);
  return *this;
}

Crc32& Crc32::update(std::span<const std::uint8_t> bytes) { return update(bytes.data(), bytes.size()); }

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return Crc32().update(bytes).finalize(); }
std::uint32_t crc32(const void* data, std::size_t len) { return Crc32().update(data, len).finalize(); }

std::uint32_t message_crc32(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
  GLISK_ASSERT(header.size() >= 4, "message header of {} bytes is shorter than its checksum", header.size());
  Crc32 c;
  c.update(body);
  c.update(header.subspan(4));
  return ~c.finalize();
}

}  // namespace glisk
