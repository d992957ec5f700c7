/*
 * Turns integers, flags, optional ids and byte strings into bytes and back. Encoders write through
 * a Writer that must already have enough room, so callers size the buffer with the matching size
 * function first; running out is fatal there. Decoders consume a Reader and hand a shortfall back
 * as an error, with the bytes read so far already consumed. Lengths, counters and optional values
 * go through the varint, whose first byte alone decides how many follow.
 */
#include "core/serialize.h"

namespace glisk {

// Must agree with serialize_varint_wide, which derives its byte count from this: 100000 is below
// 2^24, so 4 here and 3 payload bytes there.
std::size_t varint_size_wide(std::uint64_t v) {
  if (v <= 240) return 1;
  if (v <= 2287) return 2;
  if (v <= 67823) return 3;
  if (v < (1ULL << 24)) return 4;
  if (v < (1ULL << 32)) return 5;
  if (v < (1ULL << 40)) return 6;
  if (v < (1ULL << 48)) return 7;
  if (v < (1ULL << 56)) return 8;
  return 9;
}

void serialize_varint_wide(std::uint64_t v, Writer& w) {
  std::uint8_t b[9];
  std::size_t n;
  if (v <= 240) {
    b[0] = static_cast<std::uint8_t>(v);
    n = 1;
  } else if (v <= 2287) {
    // 300 leaves 60, stored as 241 and 60; the top value 2287 leaves 2047, stored as 248 and 255.
    b[0] = static_cast<std::uint8_t>(((v - 240) >> 8) + 241);
    b[1] = static_cast<std::uint8_t>((v - 240) & 255);
    n = 2;
  } else if (v <= 67823) {
    std::uint64_t x = v - 2288;
    b[0] = 249;
    b[1] = static_cast<std::uint8_t>(x >> 8);
    b[2] = static_cast<std::uint8_t>(x & 255);
    n = 3;
  } else {
    std::size_t bytes = varint_size_wide(v) - 1;  // 3 to 8
    // First bytes 250 to 255 announce 3 to 8 payload bytes, low byte first: 100000 becomes 250,
    // 160, 134, 1.
    b[0] = static_cast<std::uint8_t>(247 + bytes);
    for (std::size_t i = 0; i < bytes; ++i) b[1 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    n = bytes + 1;
  }
  w.put(b, n);
}

Result<std::uint64_t> deserialize_varint(Reader& r) {
  GLISK_TRY_ASSIGN(std::uint8_t a, r.u8());
  if (a <= 240) return std::uint64_t{a};
  if (a <= 248) {
    GLISK_TRY_ASSIGN(std::uint8_t b, r.u8());
    return std::uint64_t{a - 241u} * 256 + b + 240;
  }
  if (a == 249) {
    GLISK_TRY_ASSIGN(auto s, r.take(2));
    return 2288 + (std::uint64_t{s[0]} << 8) + s[1];
  }
  std::size_t bytes = a - 247u;
  GLISK_TRY_ASSIGN(auto s, r.take(bytes));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= std::uint64_t{s[i]} << (8 * i);
  return v;
}

Result<std::optional<std::uint64_t>> deserialize_optional_u64(Reader& r) {
  GLISK_TRY_ASSIGN(std::uint64_t n, deserialize_varint(r));
  // Stored values are shifted up by one to keep 0 free for none, so a stored 1 means a present 0.
  if (n == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(n - 1);
}

std::size_t optional_u64_size(std::optional<std::uint64_t> v) { return varint_size(v ? *v + 1 : 0); }
void serialize_optional_u64(std::optional<std::uint64_t> v, Writer& w) { serialize_varint(v ? *v + 1 : 0, w); }

void serialize_u64_le(std::uint64_t v, Writer& w) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  w.put(b, 8);
}

void serialize_i64(std::int64_t v, Writer& w) { serialize_u64_le(static_cast<std::uint64_t>(v), w); }

Result<std::int64_t> deserialize_i64(Reader& r) {
  GLISK_TRY_ASSIGN(auto s, r.take(8));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{s[i]} << (8 * i);
  return static_cast<std::int64_t>(v);
}

void serialize_bool(bool v, Writer& w) { w.put_u8(v ? 1 : 0); }
Result<bool> deserialize_bool(Reader& r) {
  GLISK_TRY_ASSIGN(std::uint8_t b, r.u8());
  return b != 0;
}

std::size_t optional_pid_size(std::optional<PageId> v) { return varint_size(v.value_or(0)); }
void serialize_optional_pid(std::optional<PageId> v, Writer& w) { serialize_varint(v.value_or(0), w); }
Result<std::optional<PageId>> deserialize_optional_pid(Reader& r) {
  GLISK_TRY_ASSIGN(std::uint64_t v, deserialize_varint(r));
  if (v == 0) return std::optional<PageId>();
  return std::optional<PageId>(v);
}

Result<IVec> deserialize_ivec(Reader& r) {
  GLISK_TRY_ASSIGN(std::uint64_t len, deserialize_varint(r));
  // Compared in 64 bits before the cast to size_t, so an oversized length is refused and not cut
  // down.
  if (len > r.remaining()) return Error::corruption();
  GLISK_TRY_ASSIGN(auto s, r.take(static_cast<std::size_t>(len)));
  return IVec::from_slice(s);
}

std::vector<std::uint8_t> serialize_counter(std::uint64_t counter) {
  std::vector<std::uint8_t> buf(varint_size(counter));
  Writer w(buf);
  serialize_varint(counter, w);
  return buf;
}

}  // namespace glisk
