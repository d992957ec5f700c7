// The router: scopes, resources and routes, matched by path first and method second.
//
//   App app;
//   app.routes().resource("/healthz").get(healthz);
//   Scope& image = app.routes().scope("/image");
//   image.resource("").guard(Method::post).post(upload);
//   image.resource("/process.{ext}").get(serve).head(head);
//
// Patterns are joined from the scope prefixes and the resource pattern. A segment is a
// literal, or a literal prefix, one parameter "{name}" and a literal suffix; a parameter
// captures at least one character and never a "/". Resources are tried in the order they were
// added. A resource guard takes part in path matching: a request whose method fails it does
// not see the resource. A resource whose path matches but that has no route for the method
// answers 405; a path that matches no resource answers 404. HEAD is answered only by HEAD
// routes.
//
// Middleware wrap a scope: the routes inside it, and the 404 and 405 answers for paths under
// its prefix. Within a scope the middleware added first is innermost. The App's middleware
// wrap the root scope and so see every request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/app_data.h"
#include "http/handler.h"

namespace vex::http {

class Resource {
 public:
  explicit Resource(std::string pattern) : pattern_(std::move(pattern)) {}

  // Only requests with this method see the resource.
  Resource& guard(Method m) {
    guard_ = m;
    return *this;
  }
  Resource& route(Method m, Handler h);
  Resource& get(Handler h) { return route(Method::get, std::move(h)); }
  Resource& head(Handler h) { return route(Method::head, std::move(h)); }
  Resource& post(Handler h) { return route(Method::post, std::move(h)); }
  Resource& del(Handler h) { return route(Method::delete_, std::move(h)); }

  const std::string& pattern() const { return pattern_; }

 private:
  friend class App;
  std::string pattern_;
  std::optional<Method> guard_;
  std::vector<std::pair<Method, Handler>> routes_;
};

class Scope {
 public:
  explicit Scope(std::string prefix) : prefix_(std::move(prefix)) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Data that the routes of this scope (and its inner scopes) see.
  template <class T>
  Scope& data(T value) {
    data_.insert(std::move(value));
    return *this;
  }
  Scope& wrap(Middleware m) {
    middleware_.push_back(std::move(m));
    return *this;
  }
  Resource& resource(std::string pattern);
  Scope& scope(std::string prefix);

  const std::string& prefix() const { return prefix_; }

 private:
  friend class App;
  struct Child {
    std::unique_ptr<Resource> resource;
    std::unique_ptr<Scope> scope;
  };
  std::string prefix_;
  AppData data_;
  std::vector<Middleware> middleware_;
  std::vector<Child> children_;
};

class App {
 public:
  App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  // The root scope, prefix "".
  Scope& routes() { return *root_; }
  template <class T>
  App& data(T value) {
    root_->data(std::move(value));
    return *this;
  }
  // Middleware around the whole application; the first added is innermost.
  App& wrap(Middleware m) {
    root_->wrap(std::move(m));
    return *this;
  }

  // Freezes the table; called by the server once per worker before the first request.
  // Routing before finish() finishes implicitly.
  void finish();

  // Routes the request (setting its path parameters, data and route pattern) and runs it
  // through the middleware of the scopes around the match.
  boost::asio::awaitable<Response> handle(Request& req);

  // The full pattern of the first resource whose path matches, guards and methods aside.
  std::optional<std::string> match_pattern(std::string_view path);

 private:
  struct Compiled;
  std::unique_ptr<Scope> root_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace vex::http
