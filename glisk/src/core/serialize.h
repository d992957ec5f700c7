// glisk record serialisation: writer and reader windows, the engine varint
// (1 to 9 bytes; the 3-byte form is the only big-endian one), and the primitive
// encodings (Lsn as 8 bytes LE, u8, bool, optional page id, optional u64, IVec).
// Every `deserialize_*` returns Corruption (no position) on any shortfall.
// Record types offer serialized_size / serialize_into(Writer&) / deserialize(Reader&).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "core/fatal.h"
#include "core/ivec.h"
#include "core/result.h"
#include "core/types.h"

namespace glisk {

class Writer {
 public:
  Writer(std::uint8_t* data, std::size_t len) : p_(data), n_(len) {}
  explicit Writer(std::span<std::uint8_t> s) : p_(s.data()), n_(s.size()) {}
  explicit Writer(std::vector<std::uint8_t>& v) : p_(v.data()), n_(v.size()) {}

  void put(const void* data, std::size_t len) {
    if (n_ < len) fatal("assertion failed: buf.len() >= amount");
    if (len) std::memcpy(p_, data, len);
    p_ += len;
    n_ -= len;
  }
  void put_u8(std::uint8_t b) { put(&b, 1); }
  std::size_t remaining() const { return n_; }
  std::uint8_t* cursor() const { return p_; }

 private:
  std::uint8_t* p_;
  std::size_t n_;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t len) : p_(data), n_(len) {}
  explicit Reader(std::span<const std::uint8_t> s) : p_(s.data()), n_(s.size()) {}

  bool empty() const { return n_ == 0; }
  std::size_t remaining() const { return n_; }
  const std::uint8_t* cursor() const { return p_; }

  Result<std::uint8_t> u8() {
    if (n_ == 0) return Error::corruption();
    std::uint8_t b = *p_++;
    --n_;
    return b;
  }
  Result<std::span<const std::uint8_t>> take(std::size_t len) {
    if (n_ < len) return Error::corruption();
    std::span<const std::uint8_t> s(p_, len);
    p_ += len;
    n_ -= len;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// A node's record is mostly lengths and ids below 241, one byte each: that form is inline,
// the wider ones are not.
// Page ids in an index node take the two- and three-byte forms, inline too.
std::size_t varint_size_wide(std::uint64_t v);
void serialize_varint_wide(std::uint64_t v, Writer& w);
inline std::size_t varint_size(std::uint64_t v) {
  if (v <= 240) return 1;
  if (v <= 2287) return 2;
  if (v <= 67823) return 3;
  return varint_size_wide(v);
}
inline void serialize_varint(std::uint64_t v, Writer& w) {
  if (v <= 240) {
    w.put_u8(static_cast<std::uint8_t>(v));
  } else if (v <= 2287) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(((v - 240) >> 8) + 241), static_cast<std::uint8_t>((v - 240) & 255)};
    w.put(b, 2);
  } else if (v <= 67823) {
    std::uint64_t x = v - 2288;
    std::uint8_t b[3] = {249, static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x & 255)};
    w.put(b, 3);
  } else {
    serialize_varint_wide(v, w);
  }
}
Result<std::uint64_t> deserialize_varint(Reader& r);
// Varint 0 = none, n = n - 1.
Result<std::optional<std::uint64_t>> deserialize_optional_u64(Reader& r);
std::size_t optional_u64_size(std::optional<std::uint64_t> v);
void serialize_optional_u64(std::optional<std::uint64_t> v, Writer& w);

void serialize_i64(std::int64_t v, Writer& w);
Result<std::int64_t> deserialize_i64(Reader& r);
void serialize_u64_le(std::uint64_t v, Writer& w);
void serialize_bool(bool v, Writer& w);
Result<bool> deserialize_bool(Reader& r);

// Optional page id: varint of the id, 0 for none (a present id is never 0).
std::size_t optional_pid_size(std::optional<PageId> v);
void serialize_optional_pid(std::optional<PageId> v, Writer& w);
Result<std::optional<PageId>> deserialize_optional_pid(Reader& r);

inline std::size_t ivec_size(const IVec& v) { return varint_size(v.size()) + v.size(); }
inline void serialize_ivec(const IVec& v, Writer& w) {
  serialize_varint(v.size(), w);
  w.put(v.data(), v.size());
}
Result<IVec> deserialize_ivec(Reader& r);

// Encodes a record into a fresh buffer of exactly its serialized_size.
template <class T>
std::vector<std::uint8_t> serialize_to_vec(const T& record) {
  std::vector<std::uint8_t> buf(record.serialized_size());
  Writer w(buf);
  record.serialize_into(w);
  return buf;
}

// The counter page's body: one varint.
std::vector<std::uint8_t> serialize_counter(std::uint64_t counter);

}  // namespace glisk
