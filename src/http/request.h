// Request: one HTTP request as handlers and middleware see it.
//
// The head is parsed in full before the application runs; the body, when the request has one,
// is a stream that reads from the connection as the handler asks for it. Requests are held by
// shared pointer so that a middleware that abandons a handler (the request deadline) can let
// the handler's frame outlive the answer.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/app_data.h"
#include "http/body.h"

namespace vex::http {

namespace beast_http = boost::beast::http;
using Method = beast_http::verb;
using RequestHead = beast_http::request_header<>;

// What a watched piece of work waits on besides the work: told once its client has gone.
class ClientDeparture {
 public:
  explicit ClientDeparture(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  void tell() {
    left_ = true;
    timer_.cancel();
  }
  // Ends once told (or when cancelled).
  boost::asio::awaitable<void> wait() {
    if (!left_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  bool left_ = false;
};

// The server's side of a request's client watch: it tells the departures it watches when the
// client goes.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  virtual void watch(ClientDeparture& departure) = 0;
  virtual void unwatch(ClientDeparture& departure) = 0;
  virtual bool left() const = 0;
};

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
  // for this client alone) runs that work through its ClientWatch: a client that resets its
  // connection meanwhile cancels that work alone, which then ends as if it had never been
  // asked for. Everything else the handler does runs on, so that work other requests wait on
  // (a variant generation, an ingest) and steps that must not stop halfway (a delete, a purge)
  // run to their end; its answer then goes nowhere. A client that only closes its sending
  // side after the request (a half-close) is still there: it is answered.
  class ClientWatch {
   public:
    // A watch of nothing: its work always runs.
    ClientWatch() = default;

    // Runs `op` unless the client goes first: none when it has gone, before or meanwhile (the
    // op is then cancelled and waited for). Whatever cancels the caller cancels `op` too.
    template <class T>
    boost::asio::awaitable<std::optional<T>> watched(boost::asio::awaitable<T> op) const {
      std::shared_ptr<const Request> req = req_.lock();
      ClientLink* link = req ? req->client_link_ : nullptr;
      if (link == nullptr) co_return co_await std::move(op);
      if (link->left()) co_return std::nullopt;
      ClientDeparture departure(co_await boost::asio::this_coro::executor);
      link->watch(departure);
      // The server lets go of the link when the handler returns; a handler still running past
      // its deadline may outlive it.
      struct Unwatch {
        const std::shared_ptr<const Request>& req;
        ClientDeparture& departure;
        ~Unwatch() {
          if (req->client_link_ != nullptr) req->client_link_->unwatch(departure);
        }
      } unwatch{req, departure};
      using namespace boost::asio::experimental::awaitable_operators;
      std::variant<T, std::monostate> won = co_await (std::move(op) || departure.wait());
      if (won.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(won));
    }

    // Whether the server saw the client go while its handler ran.
    bool left() const {
      std::shared_ptr<const Request> req = req_.lock();
      return req && req->client_left();
    }

   private:
    friend class Request;
    explicit ClientWatch(std::weak_ptr<const Request> req) : req_(std::move(req)) {}
    std::weak_ptr<const Request> req_;
  };
  ClientWatch client_watch() const { return ClientWatch(weak_from_this()); }
  // Set by the server while the handler runs, cleared when it returns.
  void set_client_link(ClientLink* link) { client_link_ = link; }
  // Whether the server saw the client go while the handler ran.
  bool client_left() const { return client_link_ != nullptr && client_link_->left(); }

 private:
  RequestHead head_;
  BodyPtr body_;
  std::vector<std::pair<std::string, std::string>> params_;
  AppDataChain data_;
  std::optional<std::string> route_pattern_;
  boost::asio::ip::tcp::endpoint peer_;
  ClientLink* client_link_ = nullptr;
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
