/*
 * Checks the rule that separates public peers from refused ones, first on bare addresses and then
 * through the client on real loopback connections. The first tests call is_public_address
 * directly: two tables pin the edges of ranges, and a forked child covers addresses that the
 * machine itself holds. The request tests go through fetch, which sends one GET, marks it
 * public-only when asked, and folds a failed send and a failed body into one result. The
 * connection counts and recorded requests of TestServer then show that a refused peer was not
 * contacted.
 */
#include "http_client/address.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "http_client/client.h"
#include "http_client/test_server.h"
#include "support/block_on.h"

namespace vex::http_client {
namespace {

namespace asio = boost::asio;
using vex::testing::block_on;

TEST(PublicAddress, RefusesLoopbackPrivateLinkLocalMulticastAndTheirMappedForms) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"11.0.0.1", true},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.168.1.1", false},
      {"192.169.0.1", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"169.254.169.254", false},
      {"169.255.0.1", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"223.255.255.255", true},
      {"255.255.255.255", false},
      {"2606:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:7f00:1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:255.255.255.255", false},
      {"::ffff:224.0.0.1", false},
      {"::ffff:8.8.8.8", true},
  };
  for (const Case& c : cases) {
    std::optional<bool> got = is_public_address(c.address);
    // An empty optional means the text was no address at all, so it has to be ruled out before
    // *got is read.
    ASSERT_TRUE(got.has_value()) << c.address;
    EXPECT_EQ(*got, c.is_public) << c.address;
  }
  // Host names and empty text give no answer instead of false, which lets a caller tell a name
  // from a refused address.
  EXPECT_FALSE(is_public_address("localhost").has_value());
  EXPECT_FALSE(is_public_address("").has_value());
  // A socket address of a family other than IPv4 and IPv6 counts as non-public, so an unknown kind
  // of peer is refused.
  sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  EXPECT_FALSE(is_public_address(&unknown, sizeof unknown));
}

// The special-purpose ranges that are not globally reachable, at their edges, and the forms
// of IPv6 that reach an IPv4 address.
TEST(PublicAddress, RefusesEveryRangeThatIsNotGloballyReachable) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"192.0.0.0", false},       {"192.0.0.255", false},     {"192.0.1.0", true},
      {"192.0.2.1", false},       {"192.0.2.255", false},     {"192.0.3.0", true},
      {"192.88.99.1", false},     {"192.88.98.255", true},    {"198.17.255.255", true},
      {"198.18.0.1", false},      {"198.19.255.255", false},  {"198.20.0.0", true},
      {"198.51.100.7", false},    {"198.51.101.0", true},     {"203.0.113.9", false},
      {"203.0.112.255", true},    {"240.0.0.1", false},       {"255.255.255.254", false},
      {"::2", false},             {"::7f00:1", false},        {"::8.8.8.8", false},
      {"::ffff:192.0.2.1", false}, {"::ffff:198.18.0.1", false},
      // NAT64: the well-known prefix by its embedded address, the local-use one never.
      {"64:ff9b::7f00:1", false}, {"64:ff9b::a00:1", false},  {"64:ff9b::c000:201", false},
      {"64:ff9b::808:808", true}, {"64:ff9b:1::808:808", false},
      // 6to4 by its embedded address.
      {"2002:7f00:1::1", false},  {"2002:a00:1::", false},    {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},
      {"100::1", false},          {"100::ffff:ffff:ffff:ffff", false}, {"100:0:0:1::", true},
      {"2001::1", false},         {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
      {"2001:2::1", false},       {"2001:10::1", false},      {"2001:1ff:ffff::1", false},
      {"2001:200::1", true},
      {"2001:1::1", true},        {"2001:1::2", true},        {"2001:1::4", false},
      {"2001:3::1", true},        {"2001:4:112::1", true},    {"2001:4:113::1", false},
      {"2001:20::1", true},       {"2001:30::1", true},
      {"2001:db8::1", false},     {"2001:db8:ffff::1", false}, {"2001:db9::1", true},
      {"3fff::1", false},         {"3fff:fff::1", false},     {"3fff:1000::1", true},
      {"5f00::1", false},         {"fec0::1", false},         {"feff::1", false},
      {"2a00:1450:4001::1", true},
  };
  for (const Case& c : cases) {
    std::optional<bool> got = is_public_address(c.address);
    ASSERT_TRUE(got.has_value()) << c.address;
    EXPECT_EQ(*got, c.is_public) << c.address;
  }
}

// Every address of the machine's own interfaces is refused whatever its range, also when it
// is added while the process runs. A child in a network namespace of its own (nothing can
// leave it) gives its loopback interface public addresses.
TEST(PublicAddress, RefusesTheMachinesOwnAddressesAddedWhileRunning) {
  // The address is public by its range, so a refusal in the child can only come from the interface
  // it was added to.
  ASSERT_EQ(is_public_address("1.2.3.4"), true);  // fills the cache before the child forks
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code alone: 77 for a setup that is not possible here, 1 for
  // a timeout, 2 for a wrong related form. It leaves by _exit so that the test runner's exit
  // handlers and buffered output, copied by the fork, do not run twice.
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    // The /32 and /128 prefixes add single addresses, so their neighbours stay foreign. With nodad
    // the IPv6 address skips duplicate detection and is usable at once.
    if (std::system("ip addr add 1.2.3.4/32 dev lo && ip -6 addr add 2a00:1450::7/128 dev lo nodad") != 0)
      ::_exit(77);
    auto refused = [](const char* text) { return is_public_address(text) == std::optional<bool>(false); };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The change may take a moment to be noticed, so both families are polled for up to 20
    // seconds.
    while (!(refused("1.2.3.4") && refused("2a00:1450::7"))) {
      if (std::chrono::steady_clock::now() > until) ::_exit(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool ok = refused("::ffff:1.2.3.4") && refused("64:ff9b::102:304") && refused("2002:102:304::1") &&
              is_public_address("1.2.3.5") == std::optional<bool>(true) &&
              is_public_address("2a00:1450::8") == std::optional<bool>(true);
    ::_exit(ok ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the added addresses were not refused; 2: a related form was wrong";
}

// The closure and what it captures by reference live until block_on has returned the result, so
// the coroutine may use them throughout.
Result<std::string, ClientError> fetch(const Client& c, const std::string& url, bool public_only) {
  return block_on([&]() -> asio::awaitable<Result<std::string, ClientError>> {
    auto builder = c.get(url);
    if (public_only) builder.public_addresses_only();
    auto r = co_await std::move(builder).send();
    if (!r.has_value()) co_return Err(r.error());
    auto body = co_await r->bytes();
    if (!body.has_value()) co_return Err(body.error());
    co_return body->to_string();
  }());
}

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that has
// to return one.
Client make_client(ClientOptions o) {
  auto c = build_client(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Any family but AF_INET is read as IPv6, so callers must pass one of these two.
unsigned short port_of(const sockaddr* a) {
  if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
}

TEST(PublicAddressRequests, LoopbackIsRefusedBeforeConnectingUnlessAllowed) {
  TestServer server([](const SeenRequest&, int) { return http_ok("fine"); });
  {
    Client c = make_client({});
    // Unmarked requests (operator-configured peers such as the object store) are not checked.
    ASSERT_TRUE(fetch(c, server.url("/plain"), false).has_value());
    // The marked one must not reuse the connection the unmarked one left open.
    auto refused = fetch(c, server.url("/reused"), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::NonPublicAddress);
    EXPECT_EQ(refused.error().message(), "Connections to non-public addresses are refused");
    Client fresh = make_client({});
    // The peer is given by name here, so the refusal has to rest on the address it resolves to. A
    // fresh client also has no open connection it could fall back on.
    auto never = fetch(fresh, "http://localhost:" + std::to_string(server.port()) + "/new", true);
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error().kind(), ClientError::Kind::NonPublicAddress);
    EXPECT_EQ(server.connections(), 1);  // no second connection was opened
  }
  ClientOptions allow;
  allow.allow_private_addresses = true;
  EXPECT_EQ(fetch(make_client(allow), server.url("/allowed"), true).value_or(""), "fine");
  // Only the unmarked and the allowed request arrived; /reused and /new left no trace on the
  // server.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target(), "/plain");
  EXPECT_EQ(seen[1].target(), "/allowed");
}

// Every redirect hop is checked: the first server counts as allowed, the one it redirects to
// does not.
TEST(PublicAddressRequests, ARedirectToARefusedPeerIsNotFollowed) {
  TestServer inner([](const SeenRequest&, int) { return http_ok("secret"); });
  const std::string target = inner.url("/secret");
  TestServer outer([&](const SeenRequest& r, int) -> std::string {
    if (r.target() == "/away") return "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n";
    return http_ok("outer");
  });
  ClientOptions o;
  const auto allowed = static_cast<unsigned short>(outer.port());
  o.peer_check = [allowed](const sockaddr* a, socklen_t) { return port_of(a) == allowed; };
  Client c = make_client(o);
  // Shows that the outer server passes the check, so the failure below belongs to the redirect.
  EXPECT_EQ(fetch(c, outer.url("/here"), true).value_or(""), "outer");
  auto r = fetch(c, outer.url("/away"), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::NonPublicAddress);
  EXPECT_EQ(inner.connections(), 0);
  // The outer server did answer /away, so the refusal came at the second hop and not before the
  // first.
  EXPECT_EQ(outer.requests().size(), 2u);
}

}  // namespace
}  // namespace vex::http_client
