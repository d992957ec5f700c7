// SocketAddress: a literal IP address with a port, as the configuration gives listening
// addresses. IPv4 is "a.b.c.d:port", IPv6 "[addr]:port". Host names are refused; nothing is
// ever resolved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vex::config {

class SocketAddress {
 public:
  enum class Family { V4, V6 };

  // The address, or none when the text is not a literal address with a port.
  static std::optional<SocketAddress> parse(std::string_view text);
  static SocketAddress v4(std::array<uint8_t, 4> bytes, uint16_t port);

  Family family() const { return family_; }
  // The address bytes: the first 4 for IPv4, all 16 for IPv6.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  uint16_t port() const { return port_; }

  // "0.0.0.0:8080" or "[::1]:8080" (the IPv6 address in its canonical short form).
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};
  uint16_t port_ = 0;
};

}  // namespace vex::config
