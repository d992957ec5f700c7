#include "validate/av1_config.h"

#include <cstdint>

namespace vex::validate {

std::optional<std::string> av1c_sequence_headers(std::string_view p) {
  if (p.size() < 4) return std::nullopt;
  std::string out(p.substr(0, 4));
  for (std::size_t at = 4; at < p.size();) {
    const auto header = static_cast<unsigned char>(p[at]);
    const unsigned type = (header >> 3) & 0xF;
    std::size_t body = at + 1 + ((header >> 2) & 1);
    if (body > p.size()) return std::nullopt;
    std::uint64_t size = p.size() - body;
    if (header & 0x02) {
      size = 0;
      for (unsigned shift = 0;; shift += 7) {
        if (body >= p.size() || shift > 56) return std::nullopt;
        const auto byte = static_cast<unsigned char>(p[body++]);
        size |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) break;
      }
      if (size > p.size() - body) return std::nullopt;
    }
    const std::size_t end = body + static_cast<std::size_t>(size);
    if (type == 1) out.append(p.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace vex::validate
