// Which peer addresses a request for a client-named URL may connect to.
//
// A URL that a caller of the service names (a media download, a proxied original) must not
// reach the service's own host or its private network: loopback, "this network", the private
// and shared ranges, link-local, unique-local, multicast and broadcast are refused, and so are
// the IPv4-mapped IPv6 forms of the IPv4 ones. The check is made on the address a socket is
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
