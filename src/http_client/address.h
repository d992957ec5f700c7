// Which peer addresses a request for a client-named URL may connect to.
//
// A URL that a caller of the service names (a media download, a proxied original) must reach
// only globally reachable hosts: every special-purpose IPv4 and IPv6 range that is not
// globally reachable is refused (this network, private and shared ranges, loopback,
// link-local, documentation, benchmarking, reserved, unique-local, discard, the IETF
// assignments apart from their reachable anycast services, multicast and broadcast), the
// mapped, NAT64 and 6to4 forms of a refused IPv4 address, and every address of the machine's
// own interfaces (read again once a second). The check is made on the address a socket is
// about to connect to, so every DNS answer and every redirect hop is covered.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace vex::http_client {

// True when the socket address is one a client-named URL may reach. Families other than IPv4
// and IPv6 are refused.
bool is_public_address(const sockaddr* address, socklen_t length);

// The socket address of an IPv4 or IPv6 address in text form ("10.0.0.1", "::ffff:127.0.0.1")
// and a port; nullopt when the text is no such address.
std::optional<sockaddr_storage> socket_address(std::string_view text, unsigned short port = 0);

// is_public_address of the text form; nullopt when the text is no IPv4 or IPv6 address.
std::optional<bool> is_public_address(std::string_view text);

}  // namespace vex::http_client
