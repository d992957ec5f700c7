/*
 * Parses and prints literal IP addresses with a port, using inet_pton and inet_ntop for the
 * address itself. parse takes host and port apart first, by the brackets for IPv6 or the last
 * colon for IPv4, and gives no address as soon as a part fails.
 */
#include "config/socket_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vex::config {

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  // Five digits at most means at most 99999, which fits unsigned, so the result of from_chars
  // needs no check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    a.family_ = Family::V6;
    if (inet_pton(AF_INET6, host.c_str(), a.bytes_.data()) != 1) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    a.family_ = Family::V4;
    // Text such as "::1:80" splits into "::1" and "80" and fails here, so IPv6 must come in
    // brackets.
    if (inet_pton(AF_INET, host.c_str(), a.bytes_.data()) != 1) return std::nullopt;
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  a.port_ = *port;
  return a;
}

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> bytes, uint16_t port) {
  SocketAddress a;
  // The other 12 bytes stay zero, so the result compares equal to the same address and port read
  // by parse.
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  a.port_ = port;
  return a;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family_ == Family::V4) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port_);
  }
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port_);
}

}  // namespace vex::config
