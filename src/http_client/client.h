// The outgoing HTTP client: one client, made once at start-up and shared by every worker
// thread, for media downloads, proxied media, external validation and object storage.
//
// Transfers run on libcurl's multi interface, driven by the io_context of the thread that
// sends the request (its sockets and timer are watched by that io_context; one multi handle
// per io_context, so connections are reused per worker). A request and its response belong
// to that thread. Bodies move as byte streams in both directions; nothing buffers a whole
// body, and a response whose consumer is slow pauses the transfer.
//
// Every request is restricted to http and https (redirects included), follows at most 10
// redirects, checks TLS certificates and host names, gives up connecting after the connect
// timeout and fails when no byte moves for the stall timeout; a request that sets a timeout
// fails when the whole transfer, body included, takes longer. A request for a URL that a
// caller of the service named (public_addresses_only) connects to public addresses only,
// unless the client allows private ones (see address.h).
//
// Dropping a request, a response or its body stream, or cancelling the coroutine that waits
// on one, ends the transfer at once: the handle leaves libcurl and an unfinished connection
// is closed.
// Each send runs in an INFO span "HTTP request" that records method, scheme, host,
// port, user agent, the response status and any error, never the path or the query.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/error_base.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "rivlet/stream.h"

namespace vex::http_client {

class ClientError final : public ErrorBase {
 public:
  enum class Kind { Request, Connect, Timeout, Tls, Redirect, Body, Canceled, NonPublicAddress };
  ClientError(Kind kind, std::string message, int curl_code = 0)
      : kind_(kind), message_(std::move(message)), curl_code_(curl_code) {}

  Kind kind() const noexcept { return kind_; }
  int curl_code() const noexcept { return curl_code_; }
  bool is_timeout() const noexcept { return kind_ == Kind::Timeout; }
  std::string message() const override { return message_; }
  std::string log_form() const override;

 private:
  Kind kind_;
  std::string message_;
  int curl_code_;
};

struct Header {
  std::string name;
  std::string value;
};

using BodyStream = rivlet::BoxStream<Result<Bytes, DynError>>;
using ResponseStream = rivlet::BoxStream<Result<Bytes, ClientError>>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A transfer fails when no byte is sent or received for this long (paused transfers,
  // waiting on their consumer, are not counted).
  std::chrono::seconds stall_timeout = std::chrono::seconds(30);
  // The limit of a whole transfer for requests that fetch what a caller of the service named
  // (downloads, proxied media); zero: none. Such requests pass it to RequestBuilder::timeout.
  std::chrono::milliseconds transfer_timeout{0};
  // CA certificates to trust instead of the system's store; empty: the system's store.
  std::string ca_file;
  // Lets requests marked public_addresses_only reach loopback and private networks too.
  bool allow_private_addresses = false;
  // Which peers a public_addresses_only request may connect to; empty: public addresses
  // (is_public_address). Tests narrow it to tell two loopback servers apart.
  std::function<bool(const sockaddr*, socklen_t)> peer_check;
};

namespace detail {
struct Shared;
struct Transfer;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const noexcept { return status_; }
  // Response headers in arrival order (of the last response, after redirects).
  const std::vector<Header>& headers() const noexcept { return headers_; }
  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  // The body as a stream of chunks (taken once; later calls give an empty stream).
  ResponseStream body();
  // The whole body, for small responses.
  boost::asio::awaitable<Result<Bytes, ClientError>> bytes();

 private:
  friend class RequestBuilder;
  Response(std::shared_ptr<detail::Transfer> t, unsigned status, std::vector<Header> headers);
  std::shared_ptr<detail::Transfer> transfer_;
  unsigned status_;
  std::vector<Header> headers_;
};

class Client;

class RequestBuilder {
 public:
  RequestBuilder& header(std::string name, std::string value) &;
  RequestBuilder& body(Bytes bytes) &;
  // A streamed body; without a length it is sent chunked.
  RequestBuilder& body(BodyStream stream, std::optional<std::uint64_t> length = std::nullopt) &;
  // Whether redirects are followed (the default); a request that turns them off sees a
  // redirect answer as its response.
  RequestBuilder& follow_redirects(bool follow) & {
    follow_redirects_ = follow;
    return *this;
  }
  RequestBuilder&& follow_redirects(bool follow) && { return std::move(follow_redirects(follow)); }
  // The limit of the whole transfer, from the send to the last body byte; zero: none. A
  // transfer past it fails with Timeout (in the send, or as the body stream's last item).
  RequestBuilder& timeout(std::chrono::milliseconds limit) & {
    timeout_ = limit;
    return *this;
  }
  RequestBuilder&& timeout(std::chrono::milliseconds limit) && { return std::move(timeout(limit)); }
  // For a URL a caller of the service named: every connection, on every redirect hop and for
  // every DNS answer, goes to a public address or the request fails with NonPublicAddress
  // (unless the client allows private addresses). Such a request never reuses a connection
  // that was opened without this check.
  RequestBuilder& public_addresses_only() & {
    public_only_ = true;
    return *this;
  }
  RequestBuilder&& public_addresses_only() && { return std::move(public_addresses_only()); }
  RequestBuilder&& header(std::string name, std::string value) && {
    return std::move(header(std::move(name), std::move(value)));
  }
  RequestBuilder&& body(Bytes bytes) && { return std::move(body(std::move(bytes))); }
  RequestBuilder&& body(BodyStream stream, std::optional<std::uint64_t> length = std::nullopt) && {
    return std::move(body(std::move(stream), length));
  }
  RequestBuilder(RequestBuilder&&) noexcept = default;
  RequestBuilder& operator=(RequestBuilder&&) noexcept = default;

  // Runs the request until the response head has arrived (or the request failed). The
  // response's body is then read from the response.
  boost::asio::awaitable<Result<Response, ClientError>> send() &&;

 private:
  friend class Client;
  RequestBuilder(std::shared_ptr<detail::Shared> shared, std::string method, std::string url)
      : shared_(std::move(shared)), method_(std::move(method)), url_(std::move(url)) {}
  std::shared_ptr<detail::Shared> shared_;
  std::string method_;
  std::string url_;
  std::vector<Header> headers_;
  std::optional<Bytes> bytes_;
  BodyStream stream_;
  std::optional<std::uint64_t> length_;
  bool follow_redirects_ = true;
  bool public_only_ = false;
  std::chrono::milliseconds timeout_{0};
};

// Cheap to copy; every copy is the same client.
class Client {
 public:
  RequestBuilder request(std::string method, std::string url) const;
  RequestBuilder get(std::string url) const { return request("GET", std::move(url)); }
  RequestBuilder head(std::string url) const { return request("HEAD", std::move(url)); }
  RequestBuilder post(std::string url) const { return request("POST", std::move(url)); }
  RequestBuilder put(std::string url) const { return request("PUT", std::move(url)); }
  RequestBuilder del(std::string url) const { return request("DELETE", std::move(url)); }

  const ClientOptions& options() const noexcept;

 private:
  friend Result<Client, Error> build_client(const ClientOptions& options);
  explicit Client(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

// The client with the service's user agent, TLS and the request span. Fails with the
// BuildClient kind when libcurl cannot be set up.
Result<Client, Error> build_client(const ClientOptions& options = {});
// The same with the connect, stall and transfer timeouts taken from the client section's
// `timeout`, and its `allow_private_addresses`.
Result<Client, Error> build_client(std::chrono::seconds timeout, bool allow_private_addresses = false);

}  // namespace vex::http_client
