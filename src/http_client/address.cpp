#include "http_client/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace vex::http_client {
namespace {

bool public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t net;
    int bits;
  };
  static constexpr std::array<Range, 9> refused = {{
      {0x00000000, 8},   // "this network"
      {0x0a000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7f000000, 8},   // loopback
      {0xa9fe0000, 16},  // link-local
      {0xac100000, 12},  // private
      {0xc0a80000, 16},  // private
      {0xe0000000, 4},   // multicast
      {0xffffffff, 32},  // broadcast
  }};
  for (const Range& r : refused) {
    std::uint32_t mask = r.bits == 32 ? 0xffffffffu : ~(0xffffffffu >> r.bits);
    if ((a & mask) == r.net) return false;
  }
  return true;
}

bool public_v6(const in6_addr& addr) {
  const std::uint8_t* b = addr.s6_addr;
  static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped_prefix, 12) == 0) {
    std::uint32_t v4 = (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) |
                       std::uint32_t(b[15]);
    return public_v4(v4);
  }
  static constexpr std::uint8_t zeros[15] = {};
  if (std::memcmp(b, zeros, 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return false;                                         // fc00::/7 unique-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // fe80::/10 link-local
  if (b[0] == 0xff) return false;                                                  // ff00::/8 multicast
  return true;
}

}  // namespace

bool is_public_address(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return public_v4(ntohl(in->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return public_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return false;
}

std::optional<sockaddr_storage> socket_address(std::string_view text, unsigned short port) {
  std::string s(text);
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return out;
  }
  out = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return out;
  }
  return std::nullopt;
}

std::optional<bool> is_public_address(std::string_view text) {
  std::optional<sockaddr_storage> a = socket_address(text);
  if (!a) return std::nullopt;
  return is_public_address(reinterpret_cast<const sockaddr*>(&*a), sizeof(sockaddr_storage));
}

}  // namespace vex::http_client
