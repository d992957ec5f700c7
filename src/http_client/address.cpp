#include "http_client/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vex::http_client {
namespace {

using V6 = std::array<std::uint8_t, 16>;

struct V4Range {
  std::uint32_t net;
  int bits;
};

// The IPv4 ranges that are not globally reachable, and multicast.
constexpr V4Range kRefusedV4[] = {
    {0x00000000, 8},   // 0.0.0.0/8 "this network"
    {0x0a000000, 8},   // 10.0.0.0/8 private
    {0x64400000, 10},  // 100.64.0.0/10 shared address space (carrier-grade NAT)
    {0x7f000000, 8},   // 127.0.0.0/8 loopback
    {0xa9fe0000, 16},  // 169.254.0.0/16 link-local
    {0xac100000, 12},  // 172.16.0.0/12 private
    {0xc0000000, 24},  // 192.0.0.0/24 IETF protocol assignments
    {0xc0000200, 24},  // 192.0.2.0/24 documentation (TEST-NET-1)
    {0xc0586300, 24},  // 192.88.99.0/24 former 6to4 relay anycast
    {0xc0a80000, 16},  // 192.168.0.0/16 private
    {0xc6120000, 15},  // 198.18.0.0/15 benchmarking
    {0xc6336400, 24},  // 198.51.100.0/24 documentation (TEST-NET-2)
    {0xcb007100, 24},  // 203.0.113.0/24 documentation (TEST-NET-3)
    {0xe0000000, 4},   // 224.0.0.0/4 multicast
    {0xf0000000, 4},   // 240.0.0.0/4 reserved
    {0xffffffff, 32},  // 255.255.255.255 limited broadcast
};

struct V6Range {
  V6 net;
  int bits;
};

constexpr V6 v6(std::initializer_list<std::uint16_t> groups) {
  V6 out{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  return out;
}

// The IPv6 ranges that are not globally reachable. The forms that reach an IPv4 address
// (mapped, the well-known NAT64 prefix, 6to4) are judged by that address instead.
const V6Range kRefusedV6[] = {
    {v6({}), 96},                    // ::/96 unspecified, loopback, deprecated IPv4-compatible
    {v6({0x64, 0xff9b, 1}), 48},     // 64:ff9b:1::/48 local-use NAT64
    {v6({0x100}), 64},               // 100::/64 discard-only
    {v6({0x2001}), 23},              // 2001::/23 IETF protocol assignments (Teredo included)
    {v6({0x2001, 0xdb8}), 32},       // 2001:db8::/32 documentation
    {v6({0x3fff}), 20},              // 3fff::/20 documentation
    {v6({0x5f00}), 16},              // 5f00::/16 segment routing SIDs
    {v6({0xfc00}), 7},               // fc00::/7 unique-local
    {v6({0xfe80}), 10},              // fe80::/10 link-local
    {v6({0xfec0}), 10},              // fec0::/10 former site-local
    {v6({0xff00}), 8},               // ff00::/8 multicast
};

// Inside 2001::/23, the assignments the registry marks globally reachable.
const V6Range kReachableInIetfV6[] = {
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 1}), 128},  // PCP anycast
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 2}), 128},  // TURN anycast
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 3}), 128},  // DNS-SD service registration anycast
    {v6({0x2001, 3}), 32},                     // AMT
    {v6({0x2001, 4, 0x112}), 48},              // AS112-v6
    {v6({0x2001, 0x20}), 28},                  // ORCHIDv2
    {v6({0x2001, 0x30}), 28},                  // drone remote ID
};

bool in_range(const V6& a, const V6& net, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a.data(), net.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (net[static_cast<std::size_t>(whole)] & mask);
}

std::uint32_t v4_at(const V6& a, std::size_t at) {
  return (std::uint32_t(a[at]) << 24) | (std::uint32_t(a[at + 1]) << 16) | (std::uint32_t(a[at + 2]) << 8) |
         std::uint32_t(a[at + 3]);
}

// The machine's own interface addresses, read again once they are a second old: an address
// added to an interface while the service runs is refused from then on.
class OwnAddresses {
 public:
  struct Snapshot {
    std::vector<std::uint32_t> v4;
    std::vector<V6> v6;
  };

  std::shared_ptr<const Snapshot> get() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!current_ || now - read_at_ >= kLifetime) {
      current_ = read();
      read_at_ = now;
    }
    return current_;
  }

 private:
  static constexpr std::chrono::seconds kLifetime{1};

  static std::shared_ptr<const Snapshot> read() {
    auto out = std::make_shared<Snapshot>();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        out->v4.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        V6 a;
        std::memcpy(a.data(), reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
        out->v6.push_back(a);
      }
    }
    ::freeifaddrs(list);
    return out;
  }

  std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;
  std::chrono::steady_clock::time_point read_at_;
};

OwnAddresses& own_addresses() {
  static OwnAddresses* own = new OwnAddresses();  // never destroyed: checks may run at exit
  return *own;
}

bool public_v4(std::uint32_t a, const OwnAddresses::Snapshot& own) {
  for (const V4Range& r : kRefusedV4) {
    std::uint32_t mask = r.bits == 32 ? 0xffffffffu : ~(0xffffffffu >> r.bits);
    if ((a & mask) == r.net) return false;
  }
  return std::find(own.v4.begin(), own.v4.end(), a) == own.v4.end();
}

bool public_v6(const V6& a, const OwnAddresses::Snapshot& own) {
  static constexpr V6 kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};  // ::ffff:0:0/96
  static const V6 kNat64 = v6({0x64, 0xff9b});                           // 64:ff9b::/96
  static const V6 kSixToFour = v6({0x2002});                             // 2002::/16
  if (in_range(a, kMapped, 96) || in_range(a, kNat64, 96))
    return public_v4(v4_at(a, 12), own);
  if (in_range(a, kSixToFour, 16)) return public_v4(v4_at(a, 2), own);
  for (const V6Range& r : kRefusedV6) {
    if (!in_range(a, r.net, r.bits)) continue;
    bool exception = std::any_of(std::begin(kReachableInIetfV6), std::end(kReachableInIetfV6),
                                 [&](const V6Range& x) { return in_range(a, x.net, x.bits); });
    if (!exception) return false;
  }
  return std::find(own.v6.begin(), own.v6.end(), a) == own.v6.end();
}

}  // namespace

bool is_public_address(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return public_v4(ntohl(in->sin_addr.s_addr), *own_addresses().get());
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    V6 a;
    std::memcpy(a.data(), reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr, 16);
    return public_v6(a, *own_addresses().get());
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
