// CRC-32 (IEEE, reflected, initial and final XOR all ones), as zlib computes it,
// usable over several byte ranges in turn; and `message_crc32`, the checksum
// stored (complemented) in every log message header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace glisk {

class Crc32 {
 public:
  Crc32();
  Crc32& update(std::span<const std::uint8_t> bytes);
  Crc32& update(const void* data, std::size_t len);
  std::uint32_t finalize() const { return value_; }

 private:
  std::uint32_t value_;
};

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t crc32(const void* data, std::size_t len);

// CRC-32 over the body, then over the header from byte 4 to its end, complemented.
// A header shorter than 4 bytes is fatal.
std::uint32_t message_crc32(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);

}  // namespace glisk
