// Request: one HTTP request as handlers and middleware see it.
//
// The head is parsed in full before the application runs; the body, when the request has one,
// is a stream that reads from the connection as the handler asks for it. Requests are held by
// shared pointer so that a middleware that abandons a handler (the request deadline) can let
// the handler's frame outlive the answer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/app_data.h"
#include "http/body.h"

namespace vex::http {

namespace beast_http = boost::beast::http;
using Method = beast_http::verb;
using RequestHead = beast_http::request_header<>;

class Request : public std::enable_shared_from_this<Request> {
 public:
  Request() = default;
  Request(RequestHead head, BodyPtr body) : head_(std::move(head)), body_(std::move(body)) {}

  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }
  Method method() const { return head_.method(); }
  std::string_view target() const { return head_.target(); }
  // The target up to the query string.
  std::string_view path() const;
  // The raw query string after "?", without it; empty when there is none.
  std::string_view query_string() const;

  // The first value of a header, or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;

  // The request body, or null when the request has none. Taking it leaves null behind.
  BodyPtr& body() { return body_; }
  BodyPtr take_body() { return std::move(body_); }

  // Path parameters of the matched route, percent-decoded.
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  std::optional<std::string_view> param(std::string_view name) const;
  void set_params(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }

  // Application data of the matched route's scopes; null when nothing matched.
  template <class T>
  const T* data() const {
    return data_.template get<T>();
  }
  void set_data(AppDataChain chain) { data_ = std::move(chain); }

  // The full pattern of the matched route ("/image/original/{filename}"), when one matched.
  const std::optional<std::string>& route_pattern() const { return route_pattern_; }
  void set_route_pattern(std::optional<std::string> p) { route_pattern_ = std::move(p); }

  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
  void set_peer(boost::asio::ip::tcp::endpoint e) { peer_ = e; }

  // A handler whose work is wasted once its client has gone (a fetch from a remote origin,
  // for this client alone) holds a ClientWatch::Scope around that work: a client that closes
  // its connection meanwhile cancels the handler. Outside every scope the client's departure
  // cancels nothing, so that work other requests wait on (a variant generation) and steps that
  // must not stop halfway (a delete, a purge) run to their end. Taken from the request before
  // the handler first suspends; a watch never fires before the handler's next suspension.
  class ClientWatch {
   public:
    class Scope {
     public:
      Scope(Scope&& other) noexcept : req_(std::move(other.req_)) {}
      Scope& operator=(Scope&&) = delete;
      ~Scope() {
        if (auto req = req_.lock(); req && req->client_watch_) req->client_watch_(false);
      }

     private:
      friend class ClientWatch;
      explicit Scope(std::weak_ptr<const Request> req) : req_(std::move(req)) {
        if (auto r = req_.lock(); r && r->client_watch_) r->client_watch_(true);
      }
      std::weak_ptr<const Request> req_;
    };

    // A watch of nothing: its scopes cancel nothing.
    ClientWatch() = default;
    [[nodiscard]] Scope scope() const { return Scope(req_); }

   private:
    friend class Request;
    explicit ClientWatch(std::weak_ptr<const Request> req) : req_(std::move(req)) {}
    std::weak_ptr<const Request> req_;
  };
  ClientWatch client_watch() const { return ClientWatch(weak_from_this()); }
  // Set by the server while the handler runs: called with true when a scope begins and with
  // false when it ends.
  void set_client_watch(std::function<void(bool)> watch) { client_watch_ = std::move(watch); }

 private:
  RequestHead head_;
  BodyPtr body_;
  std::vector<std::pair<std::string, std::string>> params_;
  AppDataChain data_;
  std::optional<std::string> route_pattern_;
  boost::asio::ip::tcp::endpoint peer_;
  std::function<void(bool)> client_watch_;
};

using RequestPtr = std::shared_ptr<Request>;

// The request target as it may appear in logs and spans: the delete token of
// /image/delete/{delete_token}/{filename} is a credential and is replaced by "[redacted]".
std::string redacted_target(std::string_view target);

// Percent-decodes text; invalid escapes stay verbatim. "+" becomes a blank only when asked
// (form-encoded query pairs), never in path segments.
std::string percent_decode(std::string_view text, bool plus_is_blank = false);

// Percent-decodes text as above, then makes it text: bytes that are no UTF-8 become U+FFFD, as a
// form reader does, so that no invalid text reaches aliases, logs or JSON. Query keys and values
// and path parameters are read this way.
std::string percent_decode_text(std::string_view text, bool plus_is_blank = false);

}  // namespace vex::http
