#include "core/crc32.h"

#include <zlib.h>

#include "core/fatal.h"

namespace glisk {

Crc32::Crc32() : value_(static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0))) {}

Crc32& Crc32::update(const void* data, std::size_t len) {
  auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    auto chunk = static_cast<uInt>(len > (1u << 30) ? (1u << 30) : len);
    value_ = static_cast<std::uint32_t>(::crc32(value_, p, chunk));
    p += chunk;
    len -= chunk;
  }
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
