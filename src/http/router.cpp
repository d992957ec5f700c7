/*
 * Scopes and resources form a tree that finish() flattens once into two lists: resources in
 * depth-first order, and scopes with parents before children. Patterns and request paths are cut
 * by the same split_path, so they are compared segment by segment. handle() scans the resources
 * and runs the composed handler of the match, or else scans the scopes for a not-found answer.
 * Routes added to the tree after finish() are not served.
 */
#include "http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <stdexcept>

namespace vex::http {
namespace {

// One path segment of a pattern: prefix, optional parameter, suffix.
struct Segment {
  std::string prefix;
  std::optional<std::string> param;
  std::string suffix;
};

// Drops one leading slash and keeps empty segments: "" gives none, "/" gives one empty segment,
// and "/a/" gives "a" and "", so a trailing slash makes a different path. The views point into the
// caller's string, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<Segment> compile_pattern(std::string_view pattern) {
  std::vector<Segment> segs;
  if (pattern.empty()) return segs;
  for (std::string_view part : split_path(pattern)) {
    Segment s;
    auto open = part.find('{');
    if (open == std::string_view::npos) {
      s.prefix = std::string(part);
    } else {
      auto close = part.find('}', open);
      // A second "{" is refused even after the "}", so a segment holds at most one parameter.
      // "process.{ext}" passes and becomes prefix "process.", name "ext" and an empty suffix.
      if (close == std::string_view::npos || part.find('{', open + 1) != std::string_view::npos)
        throw std::invalid_argument("malformed route pattern: " + std::string(pattern));
      s.prefix = std::string(part.substr(0, open));
      s.param = std::string(part.substr(open + 1, close - open - 1));
      s.suffix = std::string(part.substr(close + 1));
    }
    segs.push_back(std::move(s));
  }
  return segs;
}

bool match_segments(const std::vector<Segment>& pattern, const std::vector<std::string_view>& path,
                    std::vector<std::pair<std::string, std::string>>* params) {
  if (pattern.size() != path.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const Segment& s = pattern[i];
    std::string_view p = path[i];
    if (!s.param) {
      if (p != s.prefix) return false;
      continue;
    }
    // The extra 1 keeps the capture non-empty, and the check keeps the substr calls below in
    // range: for "process.{ext}" the prefix takes 8 characters, so the segment needs at least 9.
    if (p.size() < s.prefix.size() + s.suffix.size() + 1) return false;
    if (p.substr(0, s.prefix.size()) != s.prefix) return false;
    if (p.substr(p.size() - s.suffix.size()) != s.suffix) return false;
    std::string_view value = p.substr(s.prefix.size(), p.size() - s.prefix.size() - s.suffix.size());
    found.emplace_back(*s.param, percent_decode_text(value));
  }
  // Written only on a full match, so a pattern that fails half-way leaves the caller's earlier
  // values alone.
  if (params) *params = std::move(found);
  return true;
}

boost::asio::awaitable<Response> empty_answer(Status status) { co_return Response(status); }

// Wraps h in the middleware of the scopes, innermost scope first, and within a scope the
// middleware added first innermost.
Handler compose(Handler h, const std::vector<const std::vector<Middleware>*>& middleware) {
  for (const auto* list : middleware) {
    for (const Middleware& m : *list) {
      // Each pass wraps what was built so far, so the last middleware of the last list runs first.
      // The closure holds its own copy of m and does not refer to the scope's vector.
      h = [m, inner = std::move(h)](Request& r) { return m(r, inner); };
    }
  }
  return h;
}

}  // namespace

Resource& Resource::route(Method m, Handler h) {
  // Duplicate methods are kept, but handle() takes the first entry that fits, so the earlier route
  // wins.
  routes_.emplace_back(m, std::move(h));
  return *this;
}

Resource& Scope::resource(std::string pattern) {
  Child c;
  c.resource = std::make_unique<Resource>(std::move(pattern));
  // The reference is to the heap object, so it stays valid when children_ grows and moves its
  // elements.
  Resource& r = *c.resource;
  children_.push_back(std::move(c));
  return r;
}

Scope& Scope::scope(std::string prefix) {
  Child c;
  c.scope = std::make_unique<Scope>(std::move(prefix));
  Scope& s = *c.scope;
  children_.push_back(std::move(c));
  return s;
}

struct App::Compiled {
  struct CResource {
    std::string pattern;
    std::vector<Segment> segments;
    std::optional<Method> guard;
    std::vector<std::pair<Method, Handler>> routes;
    Handler not_allowed;
    AppDataChain data;
  };
  struct CScope {
    std::vector<Segment> prefix;
    Handler not_found;
    AppDataChain data;
  };
  std::vector<CResource> resources;
  std::vector<CScope> scopes;  // outer scopes before inner ones

  // prefix and outer are taken by value: each call extends its own copy, so sibling scopes do not
  // pick up each other's prefix or middleware.
  void add(const Scope& s, std::string prefix, std::vector<const Scope*> outer) {
    outer.insert(outer.begin(), &s);  // innermost first
    prefix += s.prefix();
    std::vector<const std::vector<Middleware>*> mw;
    std::vector<const AppData*> data;
    for (const Scope* sc : outer) {
      mw.push_back(&sc->middleware_);
      data.push_back(&sc->data_);
    }
    scopes.push_back(CScope{compile_pattern(prefix),
                            compose([](Request&) { return empty_answer(Status::not_found); }, mw),
                            AppDataChain(data)});
    for (const Scope::Child& c : s.children_) {
      if (c.scope) {
        add(*c.scope, prefix, outer);
        continue;
      }
      const Resource& r = *c.resource;
      if (r.routes_.empty()) continue;  // a resource without handlers does not exist
      CResource cr;
      cr.pattern = prefix + r.pattern();
      cr.segments = compile_pattern(cr.pattern);
      cr.guard = r.guard_;
      for (const auto& [m, h] : r.routes_) cr.routes.emplace_back(m, compose(h, mw));
      cr.not_allowed =
          compose([](Request&) { return empty_answer(Status::method_not_allowed); }, mw);
      cr.data = AppDataChain(data);
      resources.push_back(std::move(cr));
    }
  }
};

App::App() : root_(std::make_unique<Scope>("")) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

void App::finish() {
  if (compiled_) return;
  compiled_ = std::make_unique<Compiled>();
  compiled_->add(*root_, "", {});
}

std::optional<std::string> App::match_pattern(std::string_view path) {
  finish();
  auto segs = split_path(path);
  for (const auto& r : compiled_->resources)
    if (match_segments(r.segments, segs, nullptr)) return r.pattern;
  return std::nullopt;
}

boost::asio::awaitable<Response> App::handle(Request& req) {
  finish();
  auto segs = split_path(req.path());
  std::vector<std::pair<std::string, std::string>> params;
  // The route pattern (for metrics and spans) is the path match, guards and methods aside.
  std::optional<std::string> pattern;
  const Compiled::CResource* found = nullptr;
  for (const auto& r : compiled_->resources) {
    if (!match_segments(r.segments, segs, &params)) continue;
    if (!pattern) pattern = r.pattern;
    // The pattern stays noted while the scan goes on, so a request that fails the guard can end in
    // a 404 that still reports it. Captures left in params are replaced by the next match.
    if (r.guard && *r.guard != req.method()) continue;
    // The first match past its guard ends the scan even if it lacks the method; later resources
    // with the same path are not tried.
    found = &r;
    break;
  }
  req.set_route_pattern(pattern);
  if (found) {
    req.set_params(std::move(params));
    req.set_data(found->data);
    for (const auto& [m, h] : found->routes)
      if (m == req.method()) co_return co_await h(req);
    co_return co_await found->not_allowed(req);
  }
  // Unknown path: the 404 of the innermost scope whose prefix it lies under.
  const Compiled::CScope* scope = &compiled_->scopes.front();
  for (const auto& s : compiled_->scopes) {
    if (s.prefix.empty() || s.prefix.size() > segs.size()) continue;
    std::vector<std::string_view> head(segs.begin(), segs.begin() + s.prefix.size());
    // With >= a later scope of equal length wins, so one nested with an empty prefix beats its
    // parent. Segments compare whole: /internal/x lies under /internal, /internalx does not.
    if (match_segments(s.prefix, head, nullptr) && s.prefix.size() >= scope->prefix.size())
      scope = &s;
  }
  req.set_data(scope->data);
  co_return co_await scope->not_found(req);
}

}  // namespace vex::http
